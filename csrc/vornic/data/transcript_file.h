// Reading transcript files without running code from them.
//
// A transcript is a ".npy" array whose elements are strings, joined in order.
// Fixed-width string arrays hold no pickle and load with pickling disabled.
// Arrays of string objects are stored as a pickle after the ".npy" header, and a
// pickle may call whatever its globals name: even NumPy's own constructors build
// an object array over raw bytes from the file.  Those pickles are therefore read
// by an unpickler whose globals are inert stand-ins that only record what the
// pickle hands them; the array is then rebuilt here from the recorded elements,
// which must all be Python strings.  Anything else is refused with a ValueError
// that names the file.
//
// Most transcripts are small 1-D arrays in the form np.save writes, and the
// interpreter round trips of that path cost more than the file.  Such files
// are read here directly (npy_format.h, pickled_strings.h): the same text in
// a fraction of the time.  Any file those readers do not recognise takes the
// path above.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/class_body.h"
#include "common/errors.h"
#include "common/python_api.h"
#include "common/report.h"
#include "vornic/data/binary_files.h"
#include "vornic/data/npy_format.h"
#include "vornic/data/numpy_names.h"
#include "vornic/data/pickled_strings.h"

namespace vornic::data {

namespace py = pybind11;

namespace transcript_detail {

inline const ModuleRef kNpyFormat{"numpy.lib.format"};
inline const ModuleRef kPickle{"pickle"};
inline const ModuleRef kPathlib{"pathlib"};
inline const ModuleRef kIo{"io"};
inline const ModuleRef kMath{"math"};
inline const Name kUnpickler{"Unpickler"};
inline const Name kUnpicklingError{"UnpicklingError"};
inline const Name kKind{"kind"};
inline const Name kState{"state"};
inline const Name kReshape{"reshape"};
inline const Name kPath{"Path"};
inline const Name kReadBytes{"read_bytes"};
inline const Name kBytesIO{"BytesIO"};
inline const Name kReadMagic{"read_magic"};
inline const Name kReadHeader1{"read_array_header_1_0"};
inline const Name kReadHeader2{"read_array_header_2_0"};
inline const Name kReadArray{"read_array"};
inline const Name kHasObject{"hasobject"};
inline const Name kProd{"prod"};
inline const Name kFrombuffer{"frombuffer"};
inline const Name kTell{"tell"};
inline const Name kSeek{"seek"};
inline const Name kEncoding{"encoding"};
inline const Name kCount{"count"};
inline const Name kOffset{"offset"};
inline const Name kOrder{"order"};
inline const Keywords kEncodingKeywords{kEncoding};
inline const Keywords kFrombufferKeywords{kDtype, kCount, kOffset};
inline const Keywords kOrderKeywords{kOrder};

// The module named in the reader's classes.
constexpr const char* kReaderModule = "vornic.data";

// What an object array's pickle is made of, once its globals are replaced.
struct InertPickle {
  py::object record_class;  // instances record a kind, and a state when built
  py::object unpickler_class;
};

// An InertPickledObject of `kind`, standing for what the pickle asked for.
inline py::object inert_record(const py::object& record_class, const char* kind) {
  py::object record = call(record_class);
  set_attr(record, kKind, py::str(kind));
  return record;
}

inline void record_state(const py::object& self, const py::object& state) {
  set_attr(self, kState, state);
}

inline const InertPickle& inert_pickle() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<InertPickle> storage;
  return storage
      .call_once_and_store_result([] {
        const py::str module_name(kReaderModule);
        py::object record_class =
            build_class(module_name, "InertPickledObject",
                        reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                        "Records what an unpickled transcript asks for.",
                        {method("__setstate__(self, state)", &record_state)});

        // The globals of a NumPy object array's pickle: the array reconstructor
        // (under its NumPy 1 and NumPy 2 module paths), the array type it is
        // given, and the dtype type.  Calling a stand-in only makes a record,
        // whatever the pickle passes it.
        const py::cpp_function make_array(
            [record_class](py::args) { return inert_record(record_class, "array"); },
            py::name("_reconstruct"));
        const py::cpp_function make_dtype(
            [record_class](py::args) { return inert_record(record_class, "dtype"); },
            py::name("dtype"));
        py::dict stand_ins;
        stand_ins[py::make_tuple("numpy.core.multiarray", "_reconstruct")] = make_array;
        stand_ins[py::make_tuple("numpy._core.multiarray", "_reconstruct")] = make_array;
        stand_ins[py::make_tuple("numpy", "ndarray")] = inert_record(record_class, "array type");
        stand_ins[py::make_tuple("numpy", "dtype")] = make_dtype;

        const auto find_class = [stand_ins](const py::object&, const py::object& module,
                                            const py::object& name) -> py::object {
          const py::tuple key = py::make_tuple(module, name);
          if (!stand_ins.contains(key)) {
            raise(kPickle[kUnpicklingError].ptr(), "global '" + report::text(module) + "." +
                                                       report::text(name) + "' is forbidden");
          }
          return stand_ins[key];
        };
        py::object unpickler_class =
            build_class(module_name, "InertUnpickler", kPickle[kUnpickler],
                        "Unpickler whose globals build nothing but inert records.",
                        {method("find_class(self, module, name)", find_class)});
        return InertPickle{record_class, unpickler_class};
      })
      .get_stored();
}

[[noreturn]] inline void refuse(py::handle path, const std::string& reason) {
  raise(PyExc_ValueError, "Refusing to load transcript file " +
                              report::repr(path) +
                              ": not an array of strings (" + reason + ")");
}

// The error of a failed step as a refusal of the file; other exceptions
// (KeyboardInterrupt, SystemExit) pass unchanged.
template <typename Step>
py::object refuse_on_error(py::handle path, Step&& step) {
  try {
    return step();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) {
      throw;
    }
    refuse(path, "pickled data: " + report::text(error.value()));
  }
}

// The array pickled after the header of an object-array file, rebuilt from the
// recorded state: (version 1, shape, dtype, Fortran flag, elements in C order).
inline py::object load_string_objects(py::handle path, const py::object& stream) {
  const InertPickle& inert = inert_pickle();
  const py::object pickled = refuse_on_error(path, [&] {
    return call_method(call(inert.unpickler_class, kEncodingKeywords, stream, py::str("ASCII")),
                       kLoad);
  });
  if (!py::isinstance(pickled, inert.record_class)) {
    refuse(path, std::string("pickled data: ") + Py_TYPE(pickled.ptr())->tp_name +
                     " instead of an array");
  }
  const std::string kind = report::text(attr(pickled, kKind));
  if (kind != "array") {
    refuse(path, "pickled data: " + kind + " instead of an array");
  }
  const py::object recorded = find_attribute(pickled, kState);
  if (!recorded || !PyTuple_CheckExact(recorded.ptr()) || py::len(recorded) != 5) {
    refuse(path, "pickled data: unexpected array state");
  }
  const auto state = py::reinterpret_borrow<py::tuple>(recorded);
  if (!py::int_(1).equal(state[0]) || !PyTuple_CheckExact(state[1].ptr()) ||
      !PyList_CheckExact(state[4].ptr())) {
    refuse(path, "pickled data: unexpected array state");
  }
  const py::list elements = state[4];
  for (py::handle element : elements) {
    if (!PyUnicode_CheckExact(element.ptr())) {
      refuse(path, std::string("elements of type ") + Py_TYPE(element.ptr())->tp_name);
    }
  }
  py::object array = call(kNumpy[kEmpty], kDtypeKeywords, py::int_(elements.size()), py::str("O"));
  array[py::slice(py::none(), py::none(), py::none())] = elements;
  const py::object shape = state[1];
  return refuse_on_error(path, [&] { return call_method(array, kReshape, shape); });
}

// The joined elements of a fixed-width string array ('<Un' or '>Un'): each
// element is n UCS-4 code points with its trailing NULs dropped, as NumPy turns
// it into a str.
inline std::optional<py::str> joined_fixed_width(const std::string& contents,
                                                 const NpyHeader& header, int64_t count) {
  const std::string& descr = header.descr;
  if (descr.size() < 3 || (descr[0] != '<' && descr[0] != '>') || descr[1] != 'U' ||
      descr.find_first_not_of("0123456789", 2) != std::string::npos || descr.size() > 8) {
    return std::nullopt;
  }
  const int64_t width = std::stoll(descr.substr(2));
  if (width < 1 || count > static_cast<int64_t>(contents.size()) / (4 * width) ||
      static_cast<int64_t>(contents.size() - header.data_offset) < count * 4 * width) {
    return std::nullopt;
  }
  const bool big_endian = descr[0] == '>';
  const auto* bytes = reinterpret_cast<const unsigned char*>(contents.data() + header.data_offset);
  std::vector<uint32_t> text;
  std::vector<uint32_t> element(static_cast<size_t>(width));
  for (int64_t i = 0; i < count; ++i) {
    for (int64_t k = 0; k < width; ++k) {
      const unsigned char* b = bytes + 4 * (i * width + k);
      element[k] = big_endian ? (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3])
                              : (uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0]);
      if (element[k] > 0x10FFFF) {
        return std::nullopt;
      }
    }
    int64_t size = width;
    while (size > 0 && element[size - 1] == 0) {
      --size;
    }
    text.insert(text.end(), element.begin(), element.begin() + size);
  }
  PyObject* joined = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                               static_cast<Py_ssize_t>(text.size()));
  if (joined == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(joined);
}

// The transcript of a file in the form np.save writes for a 1-D array of
// strings, or nothing for any other file.
inline std::optional<py::str> read_plain_transcript(const std::string& contents) {
  const std::optional<NpyHeader> header = parse_npy_header(contents.data(), contents.size());
  if (!header || header->shape.size() != 1) {
    return std::nullopt;
  }
  const int64_t count = header->shape[0];
  if (header->descr != "|O") {
    return joined_fixed_width(contents, *header, count);
  }
  // Object arrays of later format versions are not unpickled at all.
  if (header->version > 2) {
    return std::nullopt;
  }
  const std::optional<std::string> utf8 = joined_pickled_strings(
      contents.data() + header->data_offset, contents.size() - header->data_offset, count);
  if (!utf8) {
    return std::nullopt;
  }
  // Pickles store str as UTF-8 with surrogates passed through.
  PyObject* joined = PyUnicode_DecodeUTF8(utf8->data(), static_cast<Py_ssize_t>(utf8->size()),
                                          "surrogatepass");
  if (joined == nullptr) {
    PyErr_Clear();  // the unpickler decides what such a file is
    return std::nullopt;
  }
  return py::reinterpret_steal<py::str>(joined);
}

// The file's bytes read by the C library, or nothing (the caller then reads it
// through Python, which reports why it cannot be read).
inline std::optional<std::string> read_bytes_quickly(py::handle path) {
  PyObject* encoded = PyUnicode_Check(path.ptr()) ? PyUnicode_EncodeFSDefault(path.ptr()) : nullptr;
  if (encoded == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  const auto name = py::reinterpret_steal<py::bytes>(encoded);
  return read_whole_file(std::string(name));
}

}  // namespace transcript_detail

// The transcript stored in the ".npy" file at `path`: its elements joined with
// nothing between them.
inline py::str read_transcript(py::handle path) {
  using namespace transcript_detail;
  std::optional<std::string> quick = read_bytes_quickly(path);
  if (quick) {
    if (std::optional<py::str> text = read_plain_transcript(*quick)) {
      return *text;
    }
  }
  const py::object contents = quick ? py::object(py::bytes(*quick))
                                    : call_method(call(kPathlib[kPath], path), kReadBytes);
  const py::object stream = call(kIo[kBytesIO], contents);

  py::object array;
  const py::object version = call(kNpyFormat[kReadMagic], stream);
  const bool version_1 = version.equal(py::make_tuple(1, 0));
  if (version_1 || version.equal(py::make_tuple(2, 0))) {
    const py::object header = call(kNpyFormat[version_1 ? kReadHeader1 : kReadHeader2], stream);
    const py::object dtype = header[py::int_(2)];
    if (args::to_bool(attr(dtype, kHasObject))) {
      if (!dtype.equal(call(kNumpy[kDtype], py::str("O")))) {
        refuse(path, "dtype " + report::text(dtype));
      }
      array = load_string_objects(path, stream);
    } else {
      // Fixed-width elements follow the header directly; parsing the header
      // a second time through read_array would double the cost of a file.
      const py::object shape = header[py::int_(0)];
      const bool fortran_order = args::to_bool(header[py::int_(1)]);
      const py::object count = call(kMath[kProd], shape);
      const py::object flat = call(kNumpy[kFrombuffer], kFrombufferKeywords, contents, dtype,
                                   count, call_method(stream, kTell));
      array = call(attr(flat, kReshape), kOrderKeywords, shape,
                   py::str(fortran_order ? "F" : "C"));
    }
  }
  if (!array) {
    call_method(stream, kSeek, py::int_(0));
    array = call(kNpyFormat[kReadArray], kAllowPickleKeywords, stream, py::bool_(false));
  }
  return steal(PyUnicode_Join(py::str().ptr(), py::list(array).ptr()));
}

}  // namespace vornic::data
