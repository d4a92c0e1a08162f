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

#include "common/errors.h"
#include "common/report.h"
#include "vornic/data/binary_files.h"
#include "vornic/data/npy_format.h"
#include "vornic/data/pickled_strings.h"

namespace vornic::data {

namespace py = pybind11;

namespace transcript_detail {

// What an object array's pickle is made of, once its globals are replaced.
struct InertPickle {
  py::object record_class;  // instances record a kind, and a state when built
  py::object unpickler_class;
};

// A Python class `name` deriving from `base`, private to this reader.
inline py::object new_class(const char* name, const py::object& base, const char* doc) {
  py::dict ns;
  ns["__module__"] = py::str("vornic.data");
  ns["__doc__"] = py::str(doc);
  return py::type::of(base)(name, py::make_tuple(base), ns);
}

// An InertPickledObject of `kind`, standing for what the pickle asked for.
inline py::object inert_record(const py::object& record_class, const char* kind) {
  py::object record = record_class();
  record.attr("kind") = py::str(kind);
  return record;
}

inline const InertPickle& inert_pickle() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<InertPickle> storage;
  return storage
      .call_once_and_store_result([] {
        py::object record_class =
            new_class("InertPickledObject", py::module_::import("builtins").attr("object"),
                      "Records what an unpickled transcript asks for.");
        // pybind11 treats a function named "__setstate__" as a constructor of
        // its own classes, so it is registered under another name.
        record_class.attr("__setstate__") = py::cpp_function(
            [](py::object self, py::object state) { self.attr("state") = state; },
            py::name("record_state"), py::is_method(record_class), py::arg("state"));

        // The globals of a NumPy object array's pickle: the array reconstructor
        // (under its NumPy 1 and NumPy 2 module paths), the array type it is
        // given, and the dtype type.  Calling a stand-in only makes a record.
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

        py::object unpickler_class =
            new_class("InertUnpickler", py::module_::import("pickle").attr("Unpickler"),
                      "Unpickler whose globals build nothing but inert records.");
        unpickler_class.attr("find_class") = py::cpp_function(
            [stand_ins](py::object, py::str module, py::str name) -> py::object {
              const py::tuple key = py::make_tuple(module, name);
              if (!stand_ins.contains(key)) {
                raise(py::module_::import("pickle").attr("UnpicklingError").ptr(),
                      "global '" + std::string(module) + "." + std::string(name) +
                          "' is forbidden");
              }
              return stand_ins[key];
            },
            py::name("find_class"), py::is_method(unpickler_class), py::arg("module"),
            py::arg("name"));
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
    refuse(path, "pickled data: " + std::string(py::str(error.value())));
  }
}

// The array pickled after the header of an object-array file, rebuilt from the
// recorded state: (version 1, shape, dtype, Fortran flag, elements in C order).
inline py::object load_string_objects(py::handle path, const py::object& stream) {
  const InertPickle& inert = inert_pickle();
  const py::object pickled = refuse_on_error(path, [&] {
    return inert.unpickler_class(stream, py::arg("encoding") = "ASCII").attr("load")();
  });
  if (!py::isinstance(pickled, inert.record_class)) {
    refuse(path, std::string("pickled data: ") + Py_TYPE(pickled.ptr())->tp_name +
                     " instead of an array");
  }
  const std::string kind = py::str(pickled.attr("kind"));
  if (kind != "array") {
    refuse(path, "pickled data: " + kind + " instead of an array");
  }
  const py::object recorded = py::getattr(pickled, "state", py::none());
  if (!PyTuple_CheckExact(recorded.ptr()) || py::len(recorded) != 5) {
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
  const py::module_ np = py::module_::import("numpy");
  py::object array = np.attr("empty")(elements.size(), py::arg("dtype") = "O");
  array[py::slice(py::none(), py::none(), py::none())] = elements;
  const py::object shape = state[1];
  return refuse_on_error(path, [&] { return array.attr("reshape")(shape); });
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
  std::optional<std::string> quick = transcript_detail::read_bytes_quickly(path);
  if (quick) {
    if (std::optional<py::str> text = transcript_detail::read_plain_transcript(*quick)) {
      return *text;
    }
  }
  const py::module_ np = py::module_::import("numpy");
  const py::module_ format = py::module_::import("numpy.lib.format");
  const py::object contents =
      quick ? py::object(py::bytes(*quick))
            : py::module_::import("pathlib").attr("Path")(path).attr("read_bytes")();
  const py::object stream = py::module_::import("io").attr("BytesIO")(contents);

  py::object array;
  const py::object version = format.attr("read_magic")(stream);
  const bool version_1 = version.equal(py::make_tuple(1, 0));
  if (version_1 || version.equal(py::make_tuple(2, 0))) {
    const py::object header =
        format.attr(version_1 ? "read_array_header_1_0" : "read_array_header_2_0")(stream);
    const py::object dtype = header[py::int_(2)];
    if (dtype.attr("hasobject").cast<bool>()) {
      if (!dtype.equal(np.attr("dtype")("O"))) {
        transcript_detail::refuse(path, "dtype " + std::string(py::str(dtype)));
      }
      array = transcript_detail::load_string_objects(path, stream);
    } else {
      // Fixed-width elements follow the header directly; parsing the header
      // a second time through read_array would double the cost of a file.
      const py::object shape = header[py::int_(0)];
      const bool fortran_order = header[py::int_(1)].cast<bool>();
      const py::object count = py::module_::import("math").attr("prod")(shape);
      array = np.attr("frombuffer")(contents, py::arg("dtype") = dtype, py::arg("count") = count,
                                    py::arg("offset") = stream.attr("tell")())
                  .attr("reshape")(shape, py::arg("order") = fortran_order ? "F" : "C");
    }
  }
  if (!array) {
    stream.attr("seek")(0);
    array = format.attr("read_array")(stream, py::arg("allow_pickle") = false);
  }
  return py::str("").attr("join")(py::list(array));
}

}  // namespace vornic::data
