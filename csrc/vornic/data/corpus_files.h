// The ".npy" files of a corpus partition: discovery, the subset rule, and the
// progress bar shown while they are read.
#pragma once

#include <cstddef>
#include <optional>

#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/python_api.h"

namespace vornic::data {

namespace py = pybind11;

namespace corpus_detail {
inline const ModuleRef kOs{"os"};
inline const ModuleRef kOsPath{"os.path"};
inline const ModuleRef kTqdm{"tqdm"};
inline const Name kJoin{"join"};
inline const Name kListdir{"listdir"};
inline const Name kEndswith{"endswith"};
inline const Name kSort{"sort"};
inline const Name kGet{"get"};
inline const Name kSubsetSize{"subset_size"};
inline const Name kSubset{"subset"};
inline const Name kTqdmClass{"tqdm"};
}  // namespace corpus_detail

// os.path.join(parts...)
template <typename... Parts>
py::object join_path(const Parts&... parts) {
  return call(corpus_detail::kOsPath[corpus_detail::kJoin], parts...);
}

// Full paths of the entries of `directory` whose names end in ".npy" (case
// sensitive), in ascending code-point order of their names.  A missing
// directory raises the platform's FileNotFoundError.
inline py::list list_npy_files(const py::object& directory) {
  using namespace corpus_detail;
  const py::str suffix(".npy");
  py::list names;
  for (py::handle name : call(kOs[kListdir], directory)) {
    if (args::to_bool(call_method(name, kEndswith, suffix))) {
      names.append(name);
    }
  }
  call_method(names, kSort);
  py::list paths;
  for (py::handle name : names) {
    paths.append(join_path(directory, name));
  }
  return paths;
}

// The subset setting of a data mapping: `subset_size`, else `subset`, else -1.
inline py::object subset_size_of(py::handle mapping) {
  using namespace corpus_detail;
  const py::object get = attr(mapping, kGet);
  return call(get, py::handle(kSubsetSize.ptr()),
              call(get, py::handle(kSubset.ptr()), py::int_(-1)));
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
  return steal(PyNumber_Long(count.ptr()));
}

// files[:count]
inline py::list first_files(const py::list& files, const py::object& count) {
  return files[py::slice(py::none(), count, py::none())];
}

// `iterable` wrapped in a tqdm progress bar with the library's defaults.
inline py::object progress(py::handle iterable) {
  return call(corpus_detail::kTqdm[corpus_detail::kTqdmClass], iterable);
}

}  // namespace vornic::data
