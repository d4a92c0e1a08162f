// Tensors as arguments of functions declared in C++ (common/native_function.h).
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

}  // namespace vornic
