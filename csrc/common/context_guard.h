// Python's `with` statement for C++ code.
//
// with_context(manager, body) enters `manager` (a file, torch.autocast, ...),
// calls body(value) with what __enter__ returned and always leaves it again:
// __exit__(None, None, None) after a normal return, and after an exception
// __exit__(type, value, traceback) of that exception, as a `with` block does:
//
//   with_context(torch.attr("autocast")(device_type, py::arg("dtype") = half),
//                [&](const py::object&) { outputs = model(inputs); });
//
// Why a function around the body rather than a guard object whose destructor
// calls __exit__: a destructor runs while an exception unwinds but cannot see
// it (C++ tells how many exceptions are in flight, not which), so it could not
// hand __exit__ the exception, and __exit__ could not raise in its place.
//
// When __exit__ returns true, Python drops the exception and carries on after
// the block.  That is honoured only where it is safe:
//   - the exception is a Python one (pybind11's error_already_set).  A C++
//     exception (c10::Error, std::bad_alloc, ...) is shown to __exit__ in its
//     translated Python form so the manager can clean up, but always
//     propagates: the C++ code it unwound through made no promise to leave its
//     state usable;
//   - the body returns nothing.  A body that returns a value has none to give
//     after an exception, so its exception propagates whatever __exit__ says.
// An exception raised by __exit__ itself replaces the body's exception, which
// becomes its __context__, as in Python.
//
// Modes that c10 implements as RAII guards need no Python manager at all:
// `c10::InferenceMode guard;` is what torch.inference_mode() enters, and
// `at::NoGradGuard` what torch.no_grad() enters.  torch.autocast has no such
// guard with the same meaning (its Python __enter__ also handles nesting and
// the weight cache), so it goes through with_context.
#pragma once

#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace vornic {

namespace py = pybind11;

namespace detail {

// type(object).<name> bound to object, looked up as the interpreter looks up
// special methods (on the type only); null when the type has none.
inline py::object special_method(py::handle object, const char* name) {
  PyTypeObject* type = Py_TYPE(object.ptr());
  PyObject* function = _PyType_Lookup(type, py::str(name).ptr());
  if (function == nullptr) {
    return py::object();
  }
  descrgetfunc bind = Py_TYPE(function)->tp_descr_get;
  if (bind == nullptr) {
    return py::reinterpret_borrow<py::object>(function);
  }
  PyObject* bound = bind(function, object.ptr(), reinterpret_cast<PyObject*>(type));
  if (bound == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(bound);
}

// An exception raised from C++ may have no traceback yet.
inline py::object or_none(const py::object& value) {
  return value ? value : py::object(py::none());
}

// Calls __exit__ for one `with` block.
class ContextExit {
 public:
  explicit ContextExit(py::object exit) : exit_(std::move(exit)) {}

  void leave() { exit_(py::none(), py::none(), py::none()); }

  // Hands `error` to __exit__; returns whether __exit__ asked to suppress it.
  bool leave_with(const py::error_already_set& error) {
    py::object result;
    try {
      result = exit_(error.type(), error.value(), or_none(error.trace()));
    } catch (py::error_already_set& raised) {
      if (!raised.value().is(error.value())) {
        PyException_SetContext(raised.value().ptr(), error.value().inc_ref().ptr());
      }
      throw;
    }
    const int truth = PyObject_IsTrue(result.ptr());
    if (truth < 0) {
      throw py::error_already_set();
    }
    return truth != 0;
  }

  // Shows a C++ exception being handled to __exit__, in its Python form.
  void leave_with_current_cpp_exception() {
    py::detail::try_translate_exceptions();
    const py::error_already_set translated;
    leave_with(translated);
  }

 private:
  py::object exit_;
};

// Runs a body that returns nothing; false when its exception was suppressed,
// in which case __exit__ has already run.
template <typename Body>
bool run_void_body(ContextExit& context, Body& body, const py::object& value) {
  try {
    body(value);
  } catch (py::error_already_set& error) {
    if (context.leave_with(error)) {
      return false;
    }
    throw;
  } catch (...) {
    context.leave_with_current_cpp_exception();
    throw;
  }
  return true;
}

// Runs a body that returns a value: there is none to give after an exception,
// so the exception propagates whatever __exit__ returns.
template <typename Body>
auto run_body(ContextExit& context, Body& body, const py::object& value) {
  try {
    return body(value);
  } catch (py::error_already_set& error) {
    context.leave_with(error);
    throw;
  } catch (...) {
    context.leave_with_current_cpp_exception();
    throw;
  }
}

[[noreturn]] inline void raise_not_a_context_manager(py::handle manager, const char* detail) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
               Py_TYPE(manager.ptr())->tp_name, detail);
  throw py::error_already_set();
}

}  // namespace detail

template <typename Body>
auto with_context(py::handle manager, Body&& body) {
  const py::object enter = detail::special_method(manager, "__enter__");
  if (!enter) {
    detail::raise_not_a_context_manager(manager, "");
  }
  py::object exit = detail::special_method(manager, "__exit__");
  if (!exit) {
    detail::raise_not_a_context_manager(manager, " (missed __exit__ method)");
  }
  detail::ContextExit context(std::move(exit));
  const py::object value = enter();
  if constexpr (std::is_void_v<decltype(body(value))>) {
    if (detail::run_void_body(context, body, value)) {
      context.leave();
    }
  } else {
    auto result = detail::run_body(context, body, value);
    context.leave();
    return result;
  }
}

}  // namespace vornic
