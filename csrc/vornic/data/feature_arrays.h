// Feature matrices as the speech dataset keeps them: NumPy arrays read from
// ".npy" files, handed to the Python-free code of feature_matrix.h and
// feature_statistics.h as tensors that borrow the arrays' memory.
//
// A borrowed view never owns its memory, so it holds no Python object and can
// be used with the interpreter lock released; the caller keeps the owning
// array alive for as long as the view is in use.
#pragma once

#include <cstdint>
#include <string>

#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/report.h"

namespace vornic::data {

namespace py = pybind11;

// The first `num_feats` rows of the feature file at `path`, all frames, in the
// array type of the file.  NumPy would also open a ".npz" archive here; that
// is not a feature matrix, and is refused by name.
inline py::object load_features(const py::module_& numpy, py::handle path, py::handle num_feats) {
  const py::object array = numpy.attr("load")(path, py::arg("allow_pickle") = false);
  if (!py::isinstance(array, numpy.attr("ndarray"))) {
    const bool archive = py::isinstance(array, numpy.attr("lib").attr("npyio").attr("NpzFile"));
    if (archive) {
      array.attr("close")();
    }
    raise(PyExc_ValueError, "Feature file " + report::repr(path) + " holds " +
                                (archive ? std::string("a NumPy .npz archive")
                                         : std::string("a ") + Py_TYPE(array.ptr())->tp_name) +
                                ", not a .npy array");
  }
  const int ndim = py::len(array.attr("shape"));
  if (ndim != 2) {
    raise(PyExc_ValueError, "Feature file " + report::repr(path) +
                                " must hold a 2-D array (filterbank rows by frames), got " +
                                std::to_string(ndim) + " dimensions");
  }
  return array[py::slice(py::none(), num_feats, py::none())];
}

// A tensor over the memory of a C-contiguous 2-D float32 (or, when
// `allow_double`, float64) array; undefined when the array is anything else.
inline at::Tensor borrow_matrix(py::handle array, bool allow_double) {
  const py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request();
  if (info.ndim != 2) {
    return {};
  }
  at::ScalarType type;
  if (info.format == py::format_descriptor<float>::format()) {
    type = at::kFloat;
  } else if (allow_double && info.format == py::format_descriptor<double>::format()) {
    type = at::kDouble;
  } else {
    return {};
  }
  // C order; the stride of an axis of length 1 is never used, nor any stride
  // of an empty array.
  const bool contiguous =
      info.size == 0 ||
      ((info.shape[1] == 1 || info.strides[1] == info.itemsize) &&
       (info.shape[0] == 1 || info.strides[0] == info.shape[1] * info.itemsize));
  if (!contiguous) {
    return {};
  }
  return at::from_blob(info.ptr, {info.shape[0], info.shape[1]}, at::TensorOptions(type));
}

// An array's values as a C-contiguous (rows, frames) float32 matrix.
struct FloatFeatures {
  py::object owner;  // the array that holds `matrix`'s memory
  at::Tensor matrix;
};

// `array` as float32 (rows, frames): its own memory when it already is one,
// else a converted copy.  `what` names the array in the error for anything
// that is not 2-D.
inline FloatFeatures float_features(const py::module_& numpy, py::handle array,
                                    const std::string& what) {
  py::object owner =
      numpy.attr("ascontiguousarray")(array, py::arg("dtype") = numpy.attr("float32"));
  at::Tensor matrix = borrow_matrix(owner, /*allow_double=*/false);
  if (!matrix.defined()) {
    raise(PyExc_ValueError, what + " must be a 2-D array (filterbank rows by frames), got " +
                                std::to_string(py::len(owner.attr("shape"))) + " dimensions");
  }
  return {std::move(owner), std::move(matrix)};
}

}  // namespace vornic::data
