// Thin, checked access to the Python C API for the paths pybind11 makes slow.
//
// pybind11 builds a Python string from a C string at every `obj.attr("name")`,
// imports a module at every `module_::import`, and packs keyword calls into a
// fresh dict.  On a layer's forward pass, or a trainer's per-batch loop, that
// glue costs more than the work around it.  The helpers here intern each name
// once, keep modules once, and call through the vectorcall protocol with a
// keyword-name tuple built once per call site.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>

#include <pybind11/pybind11.h>

namespace vornic {

namespace py = pybind11;

// The result of a C API call that returns a new reference or NULL with the
// error set: NULL throws, anything else is owned by the returned object.
inline py::object steal(PyObject* result) {
  if (result == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(result);
}

// The UTF-8 text of the Python str `text`.  A str that has none (one holding a
// lone surrogate) raises the interpreter's UnicodeEncodeError, where pybind11's
// cast to std::string raises an opaque "Unable to cast" RuntimeError.
inline std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    throw py::error_already_set();
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// A name interned on first use and kept for the life of the interpreter.
// Declare one per attribute or keyword at namespace scope:
//   inline const Name kNorm{"norm"};
// The interned string is never released: interned strings live as long as the
// interpreter anyway, and a static destructor would run after it is gone.
class Name {
 public:
  constexpr explicit Name(const char* text) : text_(text) {}

  PyObject* ptr() const {
    if (object_ == nullptr) {
      object_ = PyUnicode_InternFromString(text_);
      if (object_ == nullptr) {
        throw py::error_already_set();
      }
    }
    return object_;
  }
  const char* text() const { return text_; }

 private:
  const char* text_;
  mutable PyObject* object_ = nullptr;
};

// getattr(object, name).
inline py::object attr(py::handle object, const Name& name) {
  return steal(PyObject_GetAttr(object.ptr(), name.ptr()));
}

// setattr(object, name, value).
inline void set_attr(py::handle object, const Name& name, py::handle value) {
  if (PyObject_SetAttr(object.ptr(), name.ptr(), value.ptr()) != 0) {
    throw py::error_already_set();
  }
}

namespace detail {

// A getattr() result where only AttributeError means "absent" (null).
inline py::object attribute_or_null(PyObject* value) {
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace detail

// The attribute `name` of `object`, or an empty (null) object when it has none.
// Only AttributeError counts as "absent", as for the built-ins hasattr() and
// getattr(obj, name, default); any other error (one raised inside a property,
// say) propagates.  pybind11's own hasattr() swallows every error.
inline py::object find_attribute(py::handle object, const Name& name) {
  return detail::attribute_or_null(PyObject_GetAttr(object.ptr(), name.ptr()));
}

inline py::object find_attribute(py::handle object, const char* name) {
  return detail::attribute_or_null(PyObject_GetAttrString(object.ptr(), name));
}

// hasattr(object, name).
template <typename NameLike>
bool has_attribute(py::handle object, const NameLike& name) {
  return static_cast<bool>(find_attribute(object, name));
}

// A module imported once, on first use, and kept.  Lookups of its members go
// through its dictionary each time, so a member replaced at run time (by a test
// double, say) is seen, as a Python module's globals are.
class ModuleRef {
 public:
  constexpr explicit ModuleRef(const char* name) : name_(name) {}

  py::handle module() const {
    if (module_ == nullptr) {
      module_ = steal(PyImport_ImportModule(name_)).release().ptr();
    }
    return module_;
  }
  py::object operator[](const Name& member) const { return attr(module(), member); }

 private:
  const char* name_;
  mutable PyObject* module_ = nullptr;
};

// The interpreter's built-in functions (print, format, range, min, ...).
inline const ModuleRef kBuiltins{"builtins"};

// The keyword names of one call site, as the tuple the vectorcall protocol
// takes; built once, on first use.
template <std::size_t N>
class Keywords {
 public:
  template <typename... Names>
  constexpr explicit Keywords(const Names&... names) : names_{&names...} {}

  PyObject* tuple() const {
    if (tuple_ == nullptr) {
      py::tuple built(N);
      for (std::size_t i = 0; i < N; ++i) {
        built[i] = py::reinterpret_borrow<py::object>(names_[i]->ptr());
      }
      tuple_ = built.release().ptr();
    }
    return tuple_;
  }

 private:
  std::array<const Name*, N> names_;
  mutable PyObject* tuple_ = nullptr;
};

template <typename... Names>
Keywords(const Names&...) -> Keywords<sizeof...(Names)>;

namespace detail {

template <typename... Args>
py::object vectorcall(py::handle callable, PyObject* kwnames, std::size_t positional,
                      const Args&... args) {
  // Slot 0 is left free, so a bound method can put its `self` there without
  // copying the arguments (PY_VECTORCALL_ARGUMENTS_OFFSET).
  std::array<PyObject*, sizeof...(Args) + 1> stack{nullptr, py::handle(args).ptr()...};
  return steal(PyObject_Vectorcall(callable.ptr(), stack.data() + 1,
                                   positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace detail

// callable(*args).
template <typename... Args>
py::object call(py::handle callable, const Args&... args) {
  return detail::vectorcall(callable, nullptr, sizeof...(Args), args...);
}

// callable(*positional, **dict(zip(keywords, keyword_values))): the last
// N arguments are the values of the N keywords, in their order.
template <std::size_t N, typename... Args>
py::object call(py::handle callable, const Keywords<N>& keywords, const Args&... args) {
  static_assert(sizeof...(Args) >= N, "every keyword needs its value");
  return detail::vectorcall(callable, keywords.tuple(), sizeof...(Args) - N, args...);
}

// object.name(*args), without building a bound method.
template <typename... Args>
py::object call_method(py::handle object, const Name& name, const Args&... args) {
  std::array<PyObject*, sizeof...(Args) + 1> stack{object.ptr(), py::handle(args).ptr()...};
  return steal(PyObject_VectorcallMethod(name.ptr(), stack.data(),
                                         stack.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace vornic
