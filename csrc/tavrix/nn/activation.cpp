// tavrix.nn.activation: softmax along any axis of a NumPy array, with its
// hand-written gradient.
//
// Every step is a whole-array NumPy call made through the interpreter, so the
// arithmetic keeps NumPy's type rules (float32 stays float32, integers become
// float64) and the module needs nothing but NumPy at run time.  It is built
// without torch: only the torch-free headers of the shared layer are used.
#include <pybind11/pybind11.h>

#include "common/class_body.h"
#include "common/errors.h"
#include "common/module.h"
#include "common/python_api.h"

namespace tavrix::nn {
namespace {

namespace py = pybind11;
using vornic::attr;
using vornic::call;
using vornic::Keywords;
using vornic::ModuleRef;
using vornic::Name;
using vornic::set_attr;

constexpr const char* kSoftmaxDoc =
    "A generic Softmax activation function that can be used for any dimension.";

inline const ModuleRef kNumpy{"numpy"};
inline const Name kMax{"max"};
inline const Name kExp{"exp"};
inline const Name kSubtract{"subtract"};
inline const Name kSum{"sum"};
inline const Name kDivide{"divide"};
inline const Name kMultiply{"multiply"};
inline const Name kMoveaxis{"moveaxis"};
inline const Name kReshape{"reshape"};
inline const Name kAxis{"axis"};
inline const Name kKeepdims{"keepdims"};
inline const Name kOut{"out"};
inline const Name kShape{"shape"};
inline const Name kDim{"dim"};
inline const Name kA{"A"};
inline const Name kZ{"Z"};

inline const Keywords kReduceKeywords{kAxis, kKeepdims};  // a reduction that keeps its axis
inline const Keywords kOutKeywords{kOut};

// Refuses an axis beyond [-n, n] for an n-dimensional `z`.  An axis equal to n
// passes here and is left to NumPy's own axis check.
void check_dim(py::handle z, py::handle dim) {
  const auto rank = static_cast<py::ssize_t>(py::len(attr(z, kShape)));
  if (dim > py::int_(rank) || dim < py::int_(-rank)) {
    vornic::raise(PyExc_ValueError,
                  "Dimension to apply softmax to is greater than the number of dimensions in Z");
  }
}

// Softmax of `z` along `dim`.  Shifting each slice by its maximum keeps every
// exponent at or below 0, so large inputs cannot overflow.
py::object softmax(py::handle z, py::handle dim) {
  const py::bool_ keep(true);
  const py::object peak = call(kNumpy[kMax], kReduceKeywords, z, dim, keep);
  const py::object exps = call(kNumpy[kExp], call(kNumpy[kSubtract], z, peak));
  const py::object total = call(kNumpy[kSum], kReduceKeywords, exps, dim, keep);
  return call(kNumpy[kDivide], kOutKeywords, exps, total, exps);
}

// Gradient with respect to the input of the softmax `a` taken along `dim`, given
// the gradient `grad` with respect to `a`.  Per slice this is
// (diag(a) - a a^T) grad = a * (grad - <grad, a>), worked out in linear time
// on rows of the softmax axis; the C x C Jacobian is never formed.
py::object softmax_backward(py::handle a, py::handle grad, py::handle dim) {
  const py::object shape = attr(a, kShape);
  const py::object classes = shape[dim];
  const py::int_ last(-1);
  // (..., C): the softmax axis last, the others in their order.
  py::object grad_rows = call(kNumpy[kMoveaxis], grad, dim, last);
  py::object a_rows = call(kNumpy[kMoveaxis], a, dim, last);
  const py::object arranged_shape = attr(a_rows, kShape);
  // Anything but a matrix becomes (rows, C); a vector is a single row.
  const bool flatten = py::len(shape) != 2;
  if (flatten) {
    const py::tuple rows_shape = py::make_tuple(-1, classes);
    grad_rows = call(kNumpy[kReshape], grad_rows, rows_shape);
    a_rows = call(kNumpy[kReshape], a_rows, rows_shape);
  }
  const py::object projection = call(kNumpy[kSum], kReduceKeywords,
                                     call(kNumpy[kMultiply], grad_rows, a_rows), py::int_(1),
                                     py::bool_(true));
  py::object grad_z =
      call(kNumpy[kMultiply], a_rows, call(kNumpy[kSubtract], grad_rows, projection));
  if (flatten) {
    grad_z = call(kNumpy[kReshape], grad_z, arranged_shape);
  }
  return call(kNumpy[kMoveaxis], grad_z, last, dim);
}

void init_softmax(py::object self, py::object dim) { set_attr(self, kDim, dim); }

py::object forward(py::object self, py::object z) {
  const py::object dim = attr(self, kDim);
  check_dim(z, dim);
  py::object a = softmax(z, dim);
  set_attr(self, kA, a);
  set_attr(self, kZ, z);
  return a;
}

py::object backward(py::object self, py::object grad) {
  return softmax_backward(attr(self, kA), grad, attr(self, kDim));
}

void define_softmax(py::module_& m) {
  vornic::define_class(
      m, "Softmax", py::module_::import("builtins").attr("object"), kSoftmaxDoc,
      {
          vornic::method("__init__(self, dim=-1)", &init_softmax),
          vornic::method("forward(self, Z)", &forward,
                         "Softmax of Z along `dim`, kept as `A` (with Z itself kept as `Z`) "
                         "for backward."),
          vornic::method("backward(self, dLdA)", &backward,
                         "Gradient of the loss with respect to Z of the latest forward, "
                         "given dLdA."),
      });
}

}  // namespace
}  // namespace tavrix::nn

VORNIC_MODULE(activation, m) {
  m.doc() = "Softmax activation over any axis of a NumPy array.";
  m.attr("np") = tavrix::nn::kNumpy.module();
  tavrix::nn::define_softmax(m);
}
