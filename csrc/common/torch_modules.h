// Access to the PyTorch Python modules that our classes build on.
#pragma once

#include <torch/csrc/utils/pybind.h>

#include "common/python_api.h"

namespace vornic {

namespace py = pybind11;

inline const ModuleRef kTorch{"torch"};
inline const ModuleRef kTorchNn{"torch.nn"};

namespace detail {
inline const Name kModuleClass{"Module"};
inline const Name kInit{"__init__"};
}  // namespace detail

inline py::module_ torch_nn() { return py::reinterpret_borrow<py::module_>(kTorchNn.module()); }

// `torch.nn.Module`, the base of every model part.
inline py::object nn_module_class() { return kTorchNn[detail::kModuleClass]; }

// Runs `torch.nn.Module.__init__` on a new instance.
inline void init_nn_module(py::handle self) {
  call(attr(nn_module_class(), detail::kInit), self);
}

}  // namespace vornic
