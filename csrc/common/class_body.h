// Python classes defined from C++, built as a `class` statement builds them.
//
// A model, dataset or trainer must be an ordinary Python class: a subclass of
// `torch.nn.Module` (or `Dataset`, `abc.ABC`, or one of our own classes) that
// users can subclass, pickle into data-loader workers and inspect like any
// other.  `define_class` takes the class body as a list of members, each
// method declared once by its signature text (common/signature.h), and creates
// the class in one step from the finished namespace, the way the interpreter
// runs a `class` statement: the metaclass is the most derived one of the
// bases (`types.prepare_class`), its `__prepare__` provides the namespace, and
// the metaclass sees every method at creation.  So `abc.ABCMeta` computes the
// abstract methods from the real body, `__init_subclass__` of a base and
// `__set_name__` of a member run as for a Python class, and nothing is patched
// onto the class afterwards.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "common/native_function.h"
#include "common/python_api.h"
#include "common/unpack.h"

namespace vornic {

namespace py = pybind11;

// One entry of a class body.  A method's qualified name depends on the class,
// so methods are made when the class is defined.
class ClassMember {
 public:
  using Maker = std::function<py::object(const std::string& class_qualname, py::handle module)>;

  ClassMember(std::string name, Maker make) : name_(std::move(name)), make_(std::move(make)) {}

  const std::string& name() const { return name_; }
  py::object make(const std::string& class_qualname, py::handle module) const {
    return make_(class_qualname, module);
  }

 private:
  std::string name_;
  Maker make_;
};

namespace detail {

inline const ModuleRef kTypes{"types"};
inline const ModuleRef kAbc{"abc"};
inline const Name kPrepareClass{"prepare_class"};
inline const Name kAbstractMethod{"abstractmethod"};

inline std::string declared_name(const std::string& declaration) {
  return detail::trim(declaration.substr(0, declaration.find('(')));
}

// A member made from a binding, then passed through `wrap` (staticmethod,
// classmethod, abc.abstractmethod, or nothing).
template <typename MakeBinding, typename Wrap>
ClassMember function_member(const std::string& declaration, MakeBinding make_binding,
                            const char* doc, Wrap wrap) {
  const std::string name = declared_name(declaration);
  return ClassMember(name, [=](const std::string& class_qualname, py::handle module) {
    return wrap(detail::make_function(make_binding(), class_qualname + "." + name, module, doc));
  });
}

inline py::object unwrapped(py::object function) { return function; }

}  // namespace detail

// An instance method; the declaration names `self` first.
template <typename F>
ClassMember method(const std::string& declaration, F function, const char* doc = nullptr,
                   FloatArguments floats = FloatArguments::kFloatConversion) {
  return detail::function_member(
      declaration,
      [=] {
        return std::make_unique<detail::BindingOf<F>>(Signature(declaration, floats), function);
      },
      doc, detail::unwrapped);
}

// A static method.
template <typename F>
ClassMember static_method(const std::string& declaration, F function, const char* doc = nullptr) {
  return detail::function_member(
      declaration,
      [=] { return std::make_unique<detail::BindingOf<F>>(Signature(declaration), function); },
      doc, [](py::object made) -> py::object { return py::staticmethod(made); });
}

// A class method; the declaration names `cls` first.
template <typename F>
ClassMember class_method(const std::string& declaration, F function, const char* doc = nullptr) {
  return detail::function_member(
      declaration,
      [=] { return std::make_unique<detail::BindingOf<F>>(Signature(declaration), function); },
      doc, [](py::object made) { return steal(PyClassMethod_New(made.ptr())); });
}

// An abstract method, marked with `abc.abstractmethod`; its body binds the
// arguments and returns None, so a subclass calling it through the base gets
// None, as with an abstract method whose body is `pass`.
inline ClassMember abstract_method(const std::string& declaration, const char* doc = nullptr) {
  return detail::function_member(
      declaration,
      [=] { return std::make_unique<detail::EmptyBinding>(Signature(declaration)); }, doc,
      [](py::object made) { return call(detail::kAbc[detail::kAbstractMethod], made); });
}

// A class attribute.
inline ClassMember attribute(const std::string& name, py::object value) {
  return ClassMember(name, [value](const std::string&, py::handle) { return value; });
}

// The class a `class` statement named `name` makes in the module called
// `module_name`, with `bases` (one class or a tuple of classes), docstring
// `doc` and the members of `body`, in their order; nothing binds it to a name
// in that module, so a module can keep helper classes of its own out of its
// namespace.
inline py::object build_class(py::handle module_name, const char* name, py::handle bases,
                              const char* doc, std::initializer_list<ClassMember> body) {
  const py::tuple base_tuple = py::isinstance<py::tuple>(bases)
                                   ? py::reinterpret_borrow<py::tuple>(bases)
                                   : py::make_tuple(bases);
  const auto [metaclass, ns, keywords] =
      unpack<3>(call(detail::kTypes[detail::kPrepareClass], py::str(name), base_tuple));
  ns["__module__"] = module_name;
  ns["__qualname__"] = py::str(name);
  ns["__doc__"] = doc != nullptr ? py::object(py::str(doc)) : py::object(py::none());
  for (const ClassMember& member : body) {
    ns[py::str(member.name())] = member.make(name, module_name);
  }
  return metaclass(py::str(name), base_tuple, ns, **keywords);
}

// Defines class `name` in `module`: the class of build_class, bound to `name`
// there.
inline py::object define_class(py::module_& module, const char* name, py::handle bases,
                               const char* doc, std::initializer_list<ClassMember> body) {
  py::object cls = build_class(module.attr("__name__"), name, bases, doc, body);
  module.attr(name) = cls;
  return cls;
}

}  // namespace vornic
