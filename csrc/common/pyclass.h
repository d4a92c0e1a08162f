// Python classes defined from C++.
//
// A model, dataset or trainer must be an ordinary Python class: a subclass of
// `torch.nn.Module` (or `Dataset`, or one of our own classes) that users can
// subclass, pickle into data-loader workers and inspect like any other.  PyClass
// builds such a class with the base's own metaclass and attaches C++ functions as
// its methods; pybind11 wraps method functions as instance methods, so they bind
// to `self` exactly like functions written in Python.
#pragma once

#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace vornic {

namespace py = pybind11;

class PyClass {
 public:
  // `bases` is one class or a tuple of classes.
  PyClass(py::module_& module, const char* name, py::handle bases,
          const char* doc = nullptr)
      : name_(name) {
    py::tuple base_tuple = py::isinstance<py::tuple>(bases)
                               ? py::reinterpret_borrow<py::tuple>(bases)
                               : py::make_tuple(bases);
    py::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    // Use the most derived metaclass of the bases, as a `class` statement does.
    py::object metaclass = py::type::of(base_tuple[0]);
    cls_ = metaclass(py::str(name), base_tuple, ns);
    module.attr(name) = cls_;
  }

  // Instance method; `f` takes the instance as its first parameter.  pybind11
  // treats a function named "__init__" as a constructor of its own classes, so
  // the initialiser is registered under its qualified name instead.
  template <typename Func, typename... Extra>
  PyClass& def(const char* name, Func&& f, const Extra&... extra) {
    const std::string registered = std::string(name) == "__init__"
                                       ? name_ + ".__init__"
                                       : std::string(name);
    py::cpp_function method(std::forward<Func>(f), py::name(registered.c_str()),
                            py::is_method(cls_), extra...);
    cls_.attr(name) = method;
    return *this;
  }

  template <typename Func, typename... Extra>
  PyClass& def_static(const char* name, Func&& f, const Extra&... extra) {
    py::cpp_function function(std::forward<Func>(f), py::name(name), extra...);
    cls_.attr(name) = py::staticmethod(function);
    return *this;
  }

  // Class method; `f` takes the class as its first parameter.
  template <typename Func, typename... Extra>
  PyClass& def_classmethod(const char* name, Func&& f, const Extra&... extra) {
    py::cpp_function method(std::forward<Func>(f), py::name(name),
                            py::is_method(cls_), extra...);
    // Unwrap pybind11's instance-method wrapper and bind to the class instead.
    PyObject* bound = PyClassMethod_New(PyInstanceMethod_Function(method.ptr()));
    if (bound == nullptr) {
      throw py::error_already_set();
    }
    cls_.attr(name) = py::reinterpret_steal<py::object>(bound);
    return *this;
  }

  const py::object& type() const { return cls_; }

 private:
  std::string name_;
  py::object cls_;
};

}  // namespace vornic
