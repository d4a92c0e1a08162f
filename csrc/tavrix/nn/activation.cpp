// tavrix.nn.activation: softmax along any axis of a NumPy array, with its
// hand-written gradient.
//
// Every step is a whole-array NumPy call made through the interpreter, so the
// arithmetic keeps NumPy's type rules (float32 stays float32, integers become
// float64) and the module needs nothing but NumPy at run time.
#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/module.h"
#include "common/pyclass.h"

namespace tavrix::nn {
namespace {

namespace py = pybind11;
using namespace pybind11::literals;

py::module_ numpy() { return py::module_::import("numpy"); }

// Refuses an axis beyond [-n, n] for an n-dimensional `z`.  An axis equal to n
// passes here and is left to NumPy's own axis check.
void check_dim(py::handle z, py::handle dim) {
  const auto rank = static_cast<py::ssize_t>(py::len(z.attr("shape")));
  if (dim > py::int_(rank) || dim < py::int_(-rank)) {
    vornic::raise(PyExc_ValueError,
                  "Dimension to apply softmax to is greater than the number of dimensions in Z");
  }
}

// Softmax of `z` along `dim`.  Shifting each slice by its maximum keeps every
// exponent at or below 0, so large inputs cannot overflow.
py::object softmax(const py::module_& np, py::handle z, py::handle dim) {
  py::object peak = np.attr("max")(z, "axis"_a = dim, "keepdims"_a = true);
  py::object exps = np.attr("exp")(np.attr("subtract")(z, peak));
  py::object total = np.attr("sum")(exps, "axis"_a = dim, "keepdims"_a = true);
  return np.attr("divide")(exps, total, "out"_a = exps);
}

// Gradient with respect to the input of the softmax `a` taken along `dim`, given
// the gradient `grad` with respect to `a`.  Per slice this is
// (diag(a) - a a^T) grad = a * (grad - <grad, a>), worked out in linear time
// on rows of the softmax axis; the C x C Jacobian is never formed.
py::object softmax_backward(const py::module_& np, py::handle a, py::handle grad,
                            py::handle dim) {
  py::object shape = a.attr("shape");
  py::object classes = shape[dim];
  // (..., C): the softmax axis last, the others in their order.
  py::object grad_rows = np.attr("moveaxis")(grad, dim, -1);
  py::object a_rows = np.attr("moveaxis")(a, dim, -1);
  py::object arranged_shape = a_rows.attr("shape");
  // Anything but a matrix becomes (rows, C); a vector is a single row.
  const bool flatten = py::len(shape) != 2;
  if (flatten) {
    grad_rows = np.attr("reshape")(grad_rows, py::make_tuple(-1, classes));
    a_rows = np.attr("reshape")(a_rows, py::make_tuple(-1, classes));
  }
  py::object projection = np.attr("sum")(np.attr("multiply")(grad_rows, a_rows), "axis"_a = 1,
                                         "keepdims"_a = true);
  py::object grad_z = np.attr("multiply")(a_rows, np.attr("subtract")(grad_rows, projection));
  if (flatten) {
    grad_z = np.attr("reshape")(grad_z, arranged_shape);
  }
  return np.attr("moveaxis")(grad_z, -1, dim);
}

void define_softmax(py::module_& m) {
  vornic::PyClass(m, "Softmax", py::module_::import("builtins").attr("object"),
                  "A generic Softmax activation function that can be used for any dimension.")
      .def("__init__", [](py::object self, py::object dim) { self.attr("dim") = dim; },
           py::arg("dim") = -1)
      .def("forward",
           [](py::object self, py::object z) {
             py::object dim = self.attr("dim");
             check_dim(z, dim);
             py::object a = softmax(numpy(), z, dim);
             self.attr("A") = a;
             self.attr("Z") = z;
             return a;
           },
           py::arg("Z"),
           "Softmax of Z along `dim`, kept as `A` (with Z itself kept as `Z`) for backward.")
      .def("backward",
           [](py::object self, py::object grad) {
             py::object a = self.attr("A");
             return softmax_backward(numpy(), a, grad, self.attr("dim"));
           },
           py::arg("dLdA"),
           "Gradient of the loss with respect to Z of the latest forward, given dLdA.");
}

}  // namespace
}  // namespace tavrix::nn

VORNIC_MODULE(activation, m) {
  m.doc() = "Softmax activation over any axis of a NumPy array.";
  m.attr("np") = tavrix::nn::numpy();
  tavrix::nn::define_softmax(m);
}
