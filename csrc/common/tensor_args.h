// Tensors as arguments of functions declared in C++ (common/native_function.h),
// and as results of the Python calls those functions make.
#pragma once

#include <ATen/ATen.h>
#include <torch/csrc/autograd/python_variable.h>
#include <torch/csrc/utils/pybind.h>

#include "common/args.h"
#include "common/native_function.h"

namespace vornic {

// isinstance(value, torch.Tensor).
inline bool is_tensor(py::handle value) { return THPVariable_Check(value.ptr()); }

// A parameter declared `Tensor`: anything else raises the system's TypeError
// naming the parameter, not a cast failure from deep inside pybind11.
template <>
struct ArgCast<at::Tensor> {
  static bool accepts(ArgType type) { return type == ArgType::kTensor; }
  static at::Tensor from(const py::object& value, const Parameter& parameter) {
    if (!is_tensor(value)) {
      args::raise_type_error(parameter.name.c_str(), "Tensor", value);
    }
    return THPVariable_Unpack(value.ptr());
  }
};

// `value` as a tensor, where `value` is what `source` names: a sub-module's
// output such as "self.conv(...)", or an attribute such as "self.pe".  A
// forward hook, a replaced sub-module or an attribute set by the caller can
// hold anything; anything but a tensor raises the TypeError of a mistyped
// argument with `source` in place of the argument, not a cast failure from
// deep inside pybind11.
inline at::Tensor tensor_of(py::handle value, const char* source) {
  if (!is_tensor(value)) {
    PyErr_Format(PyExc_TypeError, "%.200s has incorrect type (expected Tensor, got %.200s)",
                 source, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  return THPVariable_Unpack(value.ptr());
}

}  // namespace vornic
