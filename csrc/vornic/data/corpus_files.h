// The ".npy" files of a corpus partition: discovery, the subset rule, and the
// progress bar shown while they are read.
#pragma once

#include <cstddef>
#include <optional>

#include <pybind11/pybind11.h>

namespace vornic::data {

namespace py = pybind11;

// os.path.join(parts...)
template <typename... Parts>
py::object join_path(const Parts&... parts) {
  return py::module_::import("os").attr("path").attr("join")(parts...);
}

// Full paths of the entries of `directory` whose names end in ".npy" (case
// sensitive), in ascending code-point order of their names.  A missing
// directory raises the platform's FileNotFoundError.
inline py::list list_npy_files(const py::object& directory) {
  py::list names;
  for (py::handle name : py::module_::import("os").attr("listdir")(directory)) {
    if (name.attr("endswith")(".npy").cast<bool>()) {
      names.append(name);
    }
  }
  names.attr("sort")();
  py::list paths;
  for (py::handle name : names) {
    paths.append(join_path(directory, name));
  }
  return paths;
}

// The subset setting of a data mapping: `subset_size`, else `subset`, else -1.
inline py::object subset_size_of(py::handle mapping) {
  return mapping.attr("get")("subset_size", mapping.attr("get")("subset", -1));
}

// How many of `num_files` files the subset setting keeps, or nothing when it
// keeps them all.  A value in (0, 1.0] is a fraction of the files, a larger one
// a count; both are truncated toward zero.  Zero and negative values keep all.
inline std::optional<py::object> subset_count(py::handle subset_size, std::size_t num_files) {
  if (!(subset_size > py::int_(0))) {
    return std::nullopt;
  }
  const py::object count = subset_size <= py::float_(1.0)
                              ? py::int_(num_files) * subset_size
                              : py::reinterpret_borrow<py::object>(subset_size);
  PyObject* truncated = PyNumber_Long(count.ptr());
  if (truncated == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(truncated);
}

// files[:count]
inline py::list first_files(const py::list& files, const py::object& count) {
  return files[py::slice(py::none(), count, py::none())];
}

// `iterable` wrapped in a tqdm progress bar with the library's defaults.
inline py::object progress(py::handle iterable) {
  return py::module_::import("tqdm").attr("tqdm")(iterable);
}

}  // namespace vornic::data
