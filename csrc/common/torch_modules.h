// Access to the PyTorch Python modules that our classes build on.
#pragma once

#include <torch/csrc/utils/pybind.h>

namespace vornic {

namespace py = pybind11;

inline py::module_ torch_nn() { return py::module_::import("torch.nn"); }

// `torch.nn.Module`, the base of every model part.
inline py::object nn_module_class() { return torch_nn().attr("Module"); }

// Runs `torch.nn.Module.__init__` on a new instance.
inline void init_nn_module(py::handle self) { nn_module_class().attr("__init__")(self); }

}  // namespace vornic
