// Reading transcript files without running code from them.
//
// A transcript is a ".npy" array whose elements are strings, joined in order.
// Fixed-width string arrays hold no pickle and load with pickling disabled.
// Arrays of string objects are stored as a pickle after the ".npy" header, and a
// pickle may name any callable to run while it loads; those are read by an
// unpickler that resolves only the three names a NumPy object array needs
// (its reconstructor, the array type and the dtype type), and the result must
// be an array of Python strings.  Anything else is refused with a ValueError
// that names the file, before any of its objects is used.
#pragma once

#include <string>

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include "common/errors.h"

namespace vornic::data {

namespace py = pybind11;

namespace transcript_detail {

// ("module", "name") -> the object an object array's pickle may refer to.
inline py::dict allowed_globals() {
  const py::module_ np = py::module_::import("numpy");
  // The reconstructor lives in numpy.core.multiarray in files written by NumPy 1
  // and in numpy._core.multiarray since NumPy 2; take it from an array's own
  // reduction rather than importing either path.
  const py::object reconstruct =
      np.attr("empty")(0, py::arg("dtype") = "O").attr("__reduce__")()[py::int_(0)];
  py::dict allowed;
  allowed[py::make_tuple("numpy.core.multiarray", "_reconstruct")] = reconstruct;
  allowed[py::make_tuple("numpy._core.multiarray", "_reconstruct")] = reconstruct;
  allowed[py::make_tuple("numpy", "ndarray")] = np.attr("ndarray");
  allowed[py::make_tuple("numpy", "dtype")] = np.attr("dtype");
  return allowed;
}

// A pickle.Unpickler subclass whose find_class resolves only allowed_globals().
inline py::object string_array_unpickler() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return storage
      .call_once_and_store_result([] {
        const py::object base = py::module_::import("pickle").attr("Unpickler");
        py::dict ns;
        ns["__module__"] = py::str("vornic.data");
        ns["__doc__"] = py::str("Unpickler that builds nothing but NumPy arrays.");
        py::object cls = py::type::of(base)("StringArrayUnpickler", py::make_tuple(base), ns);
        const py::dict allowed = allowed_globals();
        cls.attr("find_class") = py::cpp_function(
            [allowed](py::object, py::str module, py::str name) -> py::object {
              const py::tuple key = py::make_tuple(module, name);
              if (!allowed.contains(key)) {
                raise(py::module_::import("pickle").attr("UnpicklingError").ptr(),
                      "global '" + std::string(py::str(module)) + "." +
                          std::string(py::str(name)) + "' is forbidden");
              }
              return allowed[key];
            },
            py::name("find_class"), py::is_method(cls), py::arg("module"), py::arg("name"));
        return cls;
      })
      .get_stored();
}

[[noreturn]] inline void refuse(py::handle path, const std::string& reason) {
  raise(PyExc_ValueError, "Refusing to load transcript file " +
                              py::repr(path).cast<std::string>() +
                              ": not an array of strings (" + reason + ")");
}

// The array pickled after the header of an object-array file, refused unless it
// is an array of Python strings.
inline py::object load_string_objects(py::handle path, const py::object& stream) {
  py::object array;
  try {
    array = string_array_unpickler()(stream, py::arg("encoding") = "ASCII").attr("load")();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) {
      throw;
    }
    refuse(path, "pickled data: " + std::string(py::str(error.value())));
  }
  const py::module_ np = py::module_::import("numpy");
  if (!py::isinstance(array, np.attr("ndarray"))) {
    refuse(path, std::string("pickled data: ") + Py_TYPE(array.ptr())->tp_name +
                     " instead of an array");
  }
  for (py::handle element : array.attr("ravel")().attr("tolist")()) {
    if (!PyUnicode_CheckExact(element.ptr())) {
      refuse(path, std::string("elements of type ") + Py_TYPE(element.ptr())->tp_name);
    }
  }
  return array;
}

}  // namespace transcript_detail

// The transcript stored in the ".npy" file at `path`: its elements joined with
// nothing between them.
inline py::str read_transcript(py::handle path) {
  const py::module_ format = py::module_::import("numpy.lib.format");
  const py::object contents = py::module_::import("pathlib").attr("Path")(path).attr("read_bytes")();
  const py::object stream = py::module_::import("io").attr("BytesIO")(contents);

  py::object array;
  const py::object version = format.attr("read_magic")(stream);
  const bool version_1 = version.equal(py::make_tuple(1, 0));
  if (version_1 || version.equal(py::make_tuple(2, 0))) {
    const py::object header =
        format.attr(version_1 ? "read_array_header_1_0" : "read_array_header_2_0")(stream);
    const py::object dtype = header[py::int_(2)];
    if (dtype.attr("hasobject").cast<bool>()) {
      if (!dtype.equal(py::module_::import("numpy").attr("dtype")("O"))) {
        transcript_detail::refuse(path, "dtype " + std::string(py::str(dtype)));
      }
      array = transcript_detail::load_string_objects(path, stream);
    }
  }
  if (!array) {
    stream.attr("seek")(0);
    array = format.attr("read_array")(stream, py::arg("allow_pickle") = false);
  }
  return py::str("").attr("join")(py::list(array));
}

}  // namespace vornic::data
