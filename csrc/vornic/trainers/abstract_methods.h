// Abstract methods for a class built from C++.
//
// abc decides which methods are abstract from their `__isabstractmethod__`
// attribute, but a function bound from C++ is a builtin and takes no
// attributes.  Each abstract method is therefore wrapped in a small
// descriptor that carries the flag, binds to instances like a function and
// calls the C++ body.  ABCMeta computed the class's abstract set when the
// class object was made, before any method existed, so it is computed again
// once the methods are in place.
#pragma once

#include <initializer_list>
#include <string>

#include <pybind11/pybind11.h>

#include "vornic/trainers/core_support.h"

namespace vornic::trainers::coach_core {

namespace py = pybind11;

// The descriptor class: abstract_method(function) flags `function` abstract.
inline py::object make_abstract_method_type() {
  const py::object object_type = py::module_::import("builtins").attr("object");
  py::dict ns;
  ns["__isabstractmethod__"] = true;
  ns["__doc__"] = "An abstract method: the wrapped function, flagged for abc.";
  ns["__module__"] = kModuleName;
  const py::object type =
      py::type::of(object_type)("abstract_method", py::make_tuple(object_type), ns);
  type.attr("__get__") = py::cpp_function(
      [](py::object self, py::object instance, py::object) -> py::object {
        if (instance.is_none()) {
          return self;
        }
        PyObject* bound = PyMethod_New(self.ptr(), instance.ptr());
        if (bound == nullptr) {
          throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(bound);
      },
      py::name("__get__"), py::is_method(type), py::arg("instance"), py::arg("owner") = py::none());
  type.attr("__call__") =
      py::cpp_function([](py::object self, py::args args,
                          py::kwargs kwargs) { return self.attr("__wrapped__")(*args, **kwargs); },
                       py::name("__call__"), py::is_method(type));
  return type;
}

// Flags the methods `names` of `cls` abstract and recomputes its abstract set.
inline void mark_abstract(const py::object& cls, std::initializer_list<const char*> names) {
  const py::object abstract_method = make_abstract_method_type();
  const py::dict members = cls.attr("__dict__").attr("copy")();
  for (const char* name : names) {
    const py::object function = members[name].attr("__func__");
    const py::object marker = abstract_method();
    marker.attr("__wrapped__") = function;
    marker.attr("__name__") = name;
    marker.attr("__qualname__") = cls.attr("__qualname__").cast<std::string>() + "." + name;
    marker.attr("__doc__") = function.attr("__doc__");
    cls.attr(name) = marker;
  }
  py::module_::import("abc").attr("update_abstractmethods")(cls);
}

}  // namespace vornic::trainers::coach_core
