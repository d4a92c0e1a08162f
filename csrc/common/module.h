// Module entry point for every extension of the package.
//
// PYBIND11_MODULE wraps any exception raised while a module initialises in
// ImportError.  Callers here expect the original exception (a missing dependency
// reads as that dependency's error), so VORNIC_MODULE restores it unchanged.
//
// The macro is PYBIND11_MODULE of pybind11 3.0 with only the error handling
// changed, so it leans on that version's internals: PYBIND11_PLUGIN_IMPL,
// PYBIND11_CHECK_PYTHON_VERSION, detail::ensure_internals, detail::slots_array
// and detail::init_slots (multi-phase initialisation).  It leaves out the
// module options PYBIND11_MODULE accepts (py::mod_gil_not_used(),
// py::multiple_interpreters::...): every module here needs the GIL and
// declares no sub-interpreter support.  Another pybind11 release may change
// those internals, so the build stops there rather than misbehave.
#pragma once

#include <pybind11/pybind11.h>

#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 0
#error "VORNIC_MODULE copies the module entry of pybind11 3.0; check it against this pybind11 release and update the version test"
#endif

namespace vornic {

// Turns the exception being handled into the pending Python error.
inline void restore_python_error() {
  try {
    throw;
  } catch (pybind11::error_already_set& error) {
    error.restore();
  } catch (...) {
    pybind11::detail::try_translate_exceptions();
  }
}

}  // namespace vornic

#define VORNIC_MODULE(name, variable)                                             \
  static int PYBIND11_CONCAT(vornic_exec_, name)(PyObject*);                      \
  static void PYBIND11_CONCAT(vornic_init_, name)(::pybind11::module_&);          \
  PYBIND11_PLUGIN_IMPL(name) {                                                    \
    PYBIND11_CHECK_PYTHON_VERSION                                                 \
    try {                                                                         \
      ::pybind11::detail::ensure_internals();                                     \
      static ::pybind11::detail::slots_array slots =                              \
          ::pybind11::detail::init_slots(&PYBIND11_CONCAT(vornic_exec_, name));   \
      static PyModuleDef def{PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name),      \
                             nullptr, 0, nullptr, slots.data(),                   \
                             nullptr, nullptr, nullptr};                          \
      return PyModuleDef_Init(&def);                                              \
    } catch (...) {                                                               \
      ::vornic::restore_python_error();                                           \
      return nullptr;                                                             \
    }                                                                             \
  }                                                                               \
  static int PYBIND11_CONCAT(vornic_exec_, name)(PyObject * module_object) {      \
    try {                                                                         \
      auto module = ::pybind11::reinterpret_borrow<::pybind11::module_>(          \
          module_object);                                                         \
      PYBIND11_CONCAT(vornic_init_, name)(module);                                \
      return 0;                                                                   \
    } catch (...) {                                                               \
      ::vornic::restore_python_error();                                           \
      return -1;                                                                  \
    }                                                                             \
  }                                                                               \
  static void PYBIND11_CONCAT(vornic_init_, name)(::pybind11::module_ & variable)
