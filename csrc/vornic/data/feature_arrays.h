// Feature matrices as the speech dataset keeps them: NumPy arrays read from
// ".npy" files, handed to the Python-free code of feature_matrix.h and
// feature_loader.h as tensors that borrow the arrays' memory.
//
// A borrowed view never owns its memory, so it holds no Python object and can
// be used with the interpreter lock released; the caller keeps the owning
// array alive for as long as the view is in use.  A file in the form np.save
// writes for a float matrix gets its array here and its bytes from a loader
// thread; NumPy reads every other file.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/python_api.h"
#include "common/report.h"
#include "vornic/data/binary_files.h"
#include "vornic/data/feature_loader.h"
#include "vornic/data/npy_format.h"
#include "vornic/data/numpy_names.h"

namespace vornic::data {

namespace py = pybind11;

namespace feature_detail {
inline const Name kNdarray{"ndarray"};
inline const Name kLib{"lib"};
inline const Name kNpyio{"npyio"};
inline const Name kNpzFile{"NpzFile"};
inline const Name kClose{"close"};
inline const Name kAscontiguousarray{"ascontiguousarray"};
inline const Name kFloat32{"float32"};

// array[:rows]
inline py::object leading_rows(const py::object& array, py::handle rows) {
  return array[py::slice(py::none(), rows, py::none())];
}
}  // namespace feature_detail

// The first `num_feats` rows of the feature file at `path`, all frames, in the
// array type of the file.  NumPy would also open a ".npz" archive here; that
// is not a feature matrix, and is refused by name.
inline py::object load_features(py::handle path, py::handle num_feats) {
  using namespace feature_detail;
  const py::object array = call(kNumpy[kLoad], kAllowPickleKeywords, path, py::bool_(false));
  if (!py::isinstance(array, kNumpy[kNdarray])) {
    const bool archive = py::isinstance(array, attr(attr(kNumpy[kLib], kNpyio), kNpzFile));
    if (archive) {
      call_method(array, kClose);
    }
    raise(PyExc_ValueError, "Feature file " + report::repr(path) + " holds " +
                                (archive ? std::string("a NumPy .npz archive")
                                         : std::string("a ") + Py_TYPE(array.ptr())->tp_name) +
                                ", not a .npy array");
  }
  const auto ndim = py::len(attr(array, kShape));
  if (ndim != 2) {
    raise(PyExc_ValueError, "Feature file " + report::repr(path) +
                                " must hold a 2-D array (filterbank rows by frames), got " +
                                std::to_string(ndim) + " dimensions");
  }
  return leading_rows(array, num_feats);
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
inline FloatFeatures float_features(py::handle array, const std::string& what) {
  using namespace feature_detail;
  py::object owner =
      call(kNumpy[kAscontiguousarray], kDtypeKeywords, array, kNumpy[kFloat32]);
  at::Tensor matrix = borrow_matrix(owner, /*allow_double=*/false);
  if (!matrix.defined()) {
    raise(PyExc_ValueError, what + " must be a 2-D array (filterbank rows by frames), got " +
                                std::to_string(py::len(attr(owner, kShape))) + " dimensions");
  }
  return {std::move(owner), std::move(matrix)};
}

// A feature file being loaded.
struct FeatureFile {
  py::object kept;                          // the first num_feats rows, a view of the whole array
  std::optional<FeatureLoader::Read> read;  // fills the whole array; nothing when NumPy read it
};

namespace feature_detail {

// Headers are a few hundred bytes; a longer one is left to NumPy.
inline constexpr std::size_t kHeaderBytes = 4096;

inline bool little_endian_host() {
  const uint16_t probe = 1;
  unsigned char first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// The header of a file that a loader thread can read straight into a new
// array: a C-ordered 2-D float32 or float64 matrix in this machine's byte
// order, as long as the file holds all of its bytes.
inline std::optional<NpyHeader> plain_matrix_header(const std::string& path) {
  const auto start = read_file_start(path, kHeaderBytes);
  if (!start) {
    return std::nullopt;
  }
  std::optional<NpyHeader> header = parse_npy_header(start->first.data(), start->first.size());
  if (!header || header->fortran_order || header->shape.size() != 2 || !little_endian_host() ||
      (header->descr != "<f4" && header->descr != "<f8")) {
    return std::nullopt;
  }
  const uint64_t itemsize = header->descr == "<f4" ? 4 : 8;
  const uint64_t count = static_cast<uint64_t>(*header->count());
  if (start->second < header->data_offset ||
      (start->second - header->data_offset) / itemsize < count) {
    return std::nullopt;
  }
  return header;
}

}  // namespace feature_detail

// Starts loading the feature file at `path`.  A plain float matrix (see
// plain_matrix_header) gets a new array of its dtype and shape, and a read
// that fills it; NumPy reads any other file now, with its own errors.  Either
// way `kept` is the first `num_feats` rows with all frames, as NumPy would
// give them.
inline FeatureFile open_features(py::handle path, py::handle num_feats) {
  std::optional<NpyHeader> header;
  std::string encoded_path;
  if (PyUnicode_Check(path.ptr())) {
    const auto encoded = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded) {
      throw py::error_already_set();
    }
    encoded_path = encoded;
    header = feature_detail::plain_matrix_header(encoded_path);
  }
  if (!header) {
    return {load_features(path, num_feats), std::nullopt};
  }
  const py::object array =
      call(kNumpy[kEmpty],
           py::make_tuple(header->shape[0], header->shape[1]), py::str(header->descr));
  const py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request(/*writable=*/true);
  FeatureFile file{feature_detail::leading_rows(array, num_feats), std::nullopt};
  const std::size_t bytes = static_cast<std::size_t>(info.size * info.itemsize);
  if (bytes > 0) {
    file.read = FeatureLoader::Read{std::move(encoded_path), header->data_offset, bytes, info.ptr};
  }
  return file;
}

// Raises the failure of a loader thread's read of the feature file at `path`
// (read_file_range's `code`): the platform's OSError, or a ValueError for a
// file that ended before the data its header announced (it was long enough
// when its header was read).
[[noreturn]] inline void raise_read_failure(py::handle path, int code) {
  if (code == kFileEndsEarly) {
    raise(PyExc_ValueError, "Feature file " + report::repr(path) +
                                " ended before the data its header announces");
  }
  errno = code;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

}  // namespace vornic::data
