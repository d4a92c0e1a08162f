// Functions and methods implemented in C++ that behave like Python functions.
//
// A `compiled_function` pairs a declared signature (common/signature.h) with a
// C++ callable.  Like a Python function it binds to an instance when looked up
// on a class (so it works as a method, a static method or a class method), has
// `__name__`, `__qualname__`, `__module__`, `__doc__` and a `__dict__` (which
// is where `abc.abstractmethod` puts its mark), pickles by reference, and
// `inspect.signature` reads it through `__text_signature__`.  Calls arrive
// through the vectorcall protocol; the arguments are bound to the declared
// parameters, tested as declared, and handed to the callable as its C++
// parameter types (ArgCast below).
//
// The C++ parameter types must agree with the declared ones; that is checked
// when the function is made, i.e. when its module is imported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>
#include <structmember.h>

#include "common/args.h"
#include "common/python_api.h"
#include "common/signature.h"

namespace vornic {

namespace py = pybind11;

// How a C++ parameter type is taken from a bound and tested argument.
// `accepts` tells which declared types it can receive (None aside: only
// py::object and std::optional receive None); `from` extracts the value.
template <typename T, typename Enable = void>
struct ArgCast;

template <>
struct ArgCast<py::object> {
  static bool accepts(ArgType) { return true; }
  static py::object from(py::object value, const Parameter&) { return value; }
};

// Python types a declared type guarantees: no further test.
template <typename PyType, ArgType kDeclared>
struct CheckedPyCast {
  static bool accepts(ArgType type) { return type == kDeclared; }
  static PyType from(py::object value, const Parameter&) {
    return py::reinterpret_steal<PyType>(value.release());
  }
};

template <> struct ArgCast<py::int_> : CheckedPyCast<py::int_, ArgType::kInt> {};
template <> struct ArgCast<py::float_> : CheckedPyCast<py::float_, ArgType::kFloat> {};
template <> struct ArgCast<py::str> : CheckedPyCast<py::str, ArgType::kStr> {};
template <> struct ArgCast<py::dict> : CheckedPyCast<py::dict, ArgType::kDict> {};
template <> struct ArgCast<py::list> : CheckedPyCast<py::list, ArgType::kList> {};
template <> struct ArgCast<py::tuple> : CheckedPyCast<py::tuple, ArgType::kTuple> {};

template <>
struct ArgCast<int64_t> {
  static bool accepts(ArgType type) { return type == ArgType::kInt; }
  static int64_t from(const py::object& value, const Parameter& parameter) {
    return args::int64_of(value, parameter.name.c_str());
  }
};

template <>
struct ArgCast<double> {
  static bool accepts(ArgType type) { return type == ArgType::kFloat; }
  static double from(const py::object& value, const Parameter&) {
    return PyFloat_AS_DOUBLE(value.ptr());
  }
};

template <>
struct ArgCast<bool> {
  static bool accepts(ArgType type) { return type == ArgType::kBool; }
  static bool from(const py::object& value, const Parameter&) { return value.ptr() == Py_True; }
};

template <>
struct ArgCast<std::string> {
  static bool accepts(ArgType type) { return type == ArgType::kStr; }
  static std::string from(const py::object& value, const Parameter&) {
    return utf8(value);
  }
};

template <typename T>
struct ArgCast<std::optional<T>> {
  static bool accepts(ArgType type) { return ArgCast<T>::accepts(type); }
  static std::optional<T> from(py::object value, const Parameter& parameter) {
    if (value.is_none()) {
      return std::nullopt;
    }
    return ArgCast<T>::from(std::move(value), parameter);
  }
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
bool receives(const Parameter& parameter) {
  if (parameter.accepts_none && !std::is_same_v<T, py::object> && !IsOptional<T>::value) {
    return false;
  }
  return ArgCast<T>::accepts(parameter.type);
}

// A function's result as a new reference: Python objects (and attribute
// accessors) as they are, anything else through pybind11's casters.
template <typename R>
PyObject* to_python(R&& result) {
  if constexpr (std::is_convertible_v<R, py::object>) {
    return py::object(std::forward<R>(result)).release().ptr();
  } else {
    return py::cast(std::forward<R>(result)).release().ptr();
  }
}

template <typename F>
struct FunctionTraits : FunctionTraits<decltype(&F::operator())> {};
template <typename R, typename... A>
struct FunctionTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct FunctionTraits<R (C::*)(A...) const> : FunctionTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct FunctionTraits<R (C::*)(A...)> : FunctionTraits<R (*)(A...)> {};

// Parameters a declared signature may have; the bound arguments live in a
// fixed array on the stack for the call.
constexpr std::size_t kMaxParameters = 24;

// The C++ side of one function: its signature and what a call runs.
class Binding {
 public:
  explicit Binding(Signature signature) : signature_(std::move(signature)) {
    if (signature_.size() > kMaxParameters) {
      throw std::invalid_argument(signature_.name() + ": more than " +
                                  std::to_string(kMaxParameters) + " parameters");
    }
  }
  virtual ~Binding() = default;

  // Runs the function on arguments bound in declaration order; a new
  // reference, or NULL with the error set.
  virtual PyObject* invoke(PyObject* const* slots) = 0;

  const Signature& signature() const { return signature_; }

 private:
  Signature signature_;
};

template <typename F>
class BindingOf final : public Binding {
  using Traits = FunctionTraits<F>;
  using Result = typename Traits::Result;
  using Args = typename Traits::Args;
  static constexpr std::size_t kArity = std::tuple_size_v<Args>;
  template <std::size_t I>
  using Arg = std::remove_cv_t<std::remove_reference_t<std::tuple_element_t<I, Args>>>;

 public:
  BindingOf(Signature signature, F function)
      : Binding(std::move(signature)), function_(std::move(function)) {
    if (this->signature().size() != kArity) {
      throw std::invalid_argument(this->signature().name() + ": the declaration has " +
                                  std::to_string(this->signature().size()) +
                                  " parameters, the C++ function " + std::to_string(kArity));
    }
    check_parameter_types(std::make_index_sequence<kArity>());
  }

  PyObject* invoke(PyObject* const* slots) override {
    return invoke_with(slots, std::make_index_sequence<kArity>());
  }

 private:
  template <std::size_t... I>
  void check_parameter_types(std::index_sequence<I...>) const {
    const bool agree[] = {true, receives<Arg<I>>(signature().parameters()[I])...};
    for (std::size_t i = 0; i < kArity; ++i) {
      if (!agree[i + 1]) {
        throw std::invalid_argument(signature().name() + ": the C++ type of parameter '" +
                                    signature().parameters()[i].name +
                                    "' does not receive its declared type");
      }
    }
  }

  template <std::size_t... I>
  PyObject* invoke_with(PyObject* const* slots, std::index_sequence<I...>) {
    const auto& parameters = signature().parameters();
    // A braced list runs left to right: the tests run in declaration order.
    std::tuple<Arg<I>...> values{
        ArgCast<Arg<I>>::from(signature().convert(I, slots[I]), parameters[I])...};
    if constexpr (std::is_void_v<Result>) {
      std::apply(function_, std::move(values));
      Py_RETURN_NONE;
    } else {
      return to_python(std::apply(function_, std::move(values)));
    }
  }

  F function_;
};

// An abstract method's body: the arguments are bound and nothing runs.
class EmptyBinding final : public Binding {
 public:
  using Binding::Binding;
  PyObject* invoke(PyObject* const*) override { Py_RETURN_NONE; }
};

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  Binding* binding;
};

inline PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                     PyObject* kwnames) {
  auto* function = reinterpret_cast<FunctionObject*>(callable);
  try {
    PyObject* slots[kMaxParameters];
    function->binding->signature().bind(args, PyVectorcall_NARGS(nargsf), kwnames, slots,
                                        function->qualname);
    return function->binding->invoke(slots);
  } catch (py::error_already_set& error) {
    error.restore();
    return nullptr;
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// Looked up on an instance, a function becomes a bound method, as a Python
// function does.
inline PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) {
    return Py_NewRef(self);
  }
  return PyMethod_New(self, instance);
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(function->dict);
  Py_VISIT(function->doc);
  Py_VISIT(function->module);
  for (const Parameter& parameter : function->binding->signature().parameters()) {
    Py_VISIT(parameter.default_value.ptr());
  }
  return 0;
}

inline int function_clear(PyObject* self) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(function->dict);
  Py_CLEAR(function->doc);
  Py_CLEAR(function->module);
  return 0;
}

inline void function_dealloc(PyObject* self) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  PyObject_GC_UnTrack(self);
  function_clear(self);
  Py_CLEAR(function->name);
  Py_CLEAR(function->qualname);
  delete function->binding;
  Py_TYPE(self)->tp_free(self);
}

inline PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<compiled function %U>",
                              reinterpret_cast<FunctionObject*>(self)->qualname);
}

// Pickled by reference, as `module.qualname`, like a Python function.
inline PyObject* function_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

inline PyObject* function_text_signature(PyObject* self, void*) {
  const std::string text =
      reinterpret_cast<FunctionObject*>(self)->binding->signature().text_signature();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The declared types as texts, {"x": "Tensor", ..., "return": "..."}, the
// `__annotations__` a Python function with postponed annotations would have.
inline py::dict declared_annotations(const Signature& signature) {
  py::dict annotations;
  for (const Parameter& parameter : signature.parameters()) {
    if (!parameter.annotation.empty()) {
      annotations[py::str(parameter.name)] = py::str(parameter.annotation);
    }
  }
  if (!signature.result_annotation().empty()) {
    annotations["return"] = py::str(signature.result_annotation());
  }
  return annotations;
}

inline const Name kAnnotations{"__annotations__"};
inline const ModuleRef kInspect{"inspect"};
inline const Name kInspectSignature{"Signature"};
inline const Name kInspectParameter{"Parameter"};
inline const Name kEmpty{"empty"};

// inspect.Signature of the declaration, annotations (as texts) included, so
// that inspect.signature(), help() and IDEs show what the declaration says.
inline PyObject* function_signature(PyObject* self, void*) {
  try {
    const Signature& signature = reinterpret_cast<FunctionObject*>(self)->binding->signature();
    const py::object parameter_class = kInspect[kInspectParameter];
    const py::object empty = attr(parameter_class, kEmpty);
    static constexpr const char* kKindNames[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD",
                                                 "KEYWORD_ONLY"};
    py::list parameters;
    for (const Parameter& parameter : signature.parameters()) {
      parameters.append(parameter_class(
          parameter.name, parameter_class.attr(kKindNames[static_cast<int>(parameter.kind)]),
          py::arg("default") = parameter.default_value ? parameter.default_value : empty,
          py::arg("annotation") =
              parameter.annotation.empty() ? empty : py::str(parameter.annotation)));
    }
    const py::object result = signature.result_annotation().empty()
                                  ? empty
                                  : py::str(signature.result_annotation());
    return kInspect[kInspectSignature](parameters, py::arg("return_annotation") = result)
        .release()
        .ptr();
  } catch (py::error_already_set& error) {
    error.restore();
    return nullptr;
  }
}

template <std::size_t kOffset>
PyObject* get_text_field(PyObject* self, void*) {
  return Py_NewRef(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + kOffset));
}

template <std::size_t kOffset>
int set_text_field(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "the name must be set to a string object");
    return -1;
  }
  Py_SETREF(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + kOffset),
            Py_NewRef(value));
  return 0;
}

inline PyTypeObject* function_type() {
  static PyTypeObject* const type = [] {
    static PyMemberDef members[] = {
        {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
        {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__name__", get_text_field<offsetof(FunctionObject, name)>,
         set_text_field<offsetof(FunctionObject, name)>, nullptr, nullptr},
        {"__qualname__", get_text_field<offsetof(FunctionObject, qualname)>,
         set_text_field<offsetof(FunctionObject, qualname)>, nullptr, nullptr},
        {"__text_signature__", function_text_signature, nullptr, nullptr, nullptr},
        {"__signature__", function_signature, nullptr, nullptr, nullptr},
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMethodDef methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    static PyTypeObject type_object = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type_object.tp_name = "compiled_function";
    type_object.tp_doc = "A function implemented in C++.";
    type_object.tp_basicsize = sizeof(FunctionObject);
    type_object.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                           Py_TPFLAGS_METHOD_DESCRIPTOR;
    type_object.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    type_object.tp_call = PyVectorcall_Call;
    type_object.tp_descr_get = function_get;
    type_object.tp_dictoffset = offsetof(FunctionObject, dict);
    type_object.tp_traverse = function_traverse;
    type_object.tp_clear = function_clear;
    type_object.tp_dealloc = function_dealloc;
    type_object.tp_repr = function_repr;
    type_object.tp_members = members;
    type_object.tp_getset = getset;
    type_object.tp_methods = methods;
    if (PyType_Ready(&type_object) < 0) {
      throw py::error_already_set();
    }
    return &type_object;
  }();
  return type;
}

inline py::object make_function(std::unique_ptr<Binding> binding, const std::string& qualname,
                                py::handle module_name, const char* doc) {
  auto* function = PyObject_GC_New(FunctionObject, function_type());
  if (function == nullptr) {
    throw py::error_already_set();
  }
  function->vectorcall = function_vectorcall;
  function->dict = nullptr;
  function->name = nullptr;
  function->qualname = nullptr;
  function->module = Py_NewRef(module_name.ptr());
  function->doc = doc != nullptr ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
  function->binding = binding.release();
  PyObject_GC_Track(function);
  auto owned = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(function));
  if (function->doc == nullptr) {
    throw py::error_already_set();
  }
  function->name = PyUnicode_FromString(function->binding->signature().name().c_str());
  function->qualname = PyUnicode_FromString(qualname.c_str());
  if (function->name == nullptr || function->qualname == nullptr) {
    throw py::error_already_set();
  }
  set_attr(owned, kAnnotations, declared_annotations(function->binding->signature()));
  return owned;
}

}  // namespace detail

// A function of `module_name` declared by `declaration` (see signature.h) and
// implemented by `function`; `qualname` defaults to the declared name.
template <typename F>
py::object make_function(const std::string& declaration, F function, py::handle module_name,
                         const char* doc = nullptr, const std::string& qualname = "") {
  auto binding = std::make_unique<detail::BindingOf<F>>(Signature(declaration), std::move(function));
  const std::string name = qualname.empty() ? binding->signature().name() : qualname;
  return detail::make_function(std::move(binding), name, module_name, doc);
}

// Binds `module.<name>` to a function declared by `declaration`.
template <typename F>
void def_function(py::module_& module, const std::string& declaration, F function,
                  const char* doc = nullptr) {
  py::object made = make_function(declaration, std::move(function), module.attr("__name__"), doc);
  module.attr(made.attr("__name__")) = made;
}

}  // namespace vornic
