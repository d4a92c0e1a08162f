// tavrix.nn.activation: softmax along any axis of a NumPy array, with its
// hand-written gradient.
//
// The steps are whole-array NumPy calls made through the interpreter, so the
// arithmetic keeps NumPy's type rules (float32 stays float32, integers become
// float64) and the module needs nothing but NumPy at run time.  It is built
// without torch: only the torch-free headers of the shared layer are used.
//
// One case is computed here instead: the backward pass of two plain
// C-contiguous arrays of one floating type, the common one.  Its NumPy calls
// move the axis, copy and make four passes over the data, slower than NumPy
// itself written out directly; one loop (softmax_grad.h) adds the same terms in
// the same order, so the result has the same bits, and hands the work back to
// the NumPy calls whenever they would have had a floating-point error to report.
#include <algorithm>
#include <cfenv>
#include <cstdint>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/class_body.h"
#include "common/errors.h"
#include "common/module.h"
#include "common/python_api.h"
#include "tavrix/nn/softmax_grad.h"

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
inline const Name kNdarray{"ndarray"};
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

// A plain ndarray (no subclass) of T in native byte order, C-contiguous and
// aligned, so that its data can be read as a T array.
template <typename T>
bool is_plain_array(py::handle x) {
  if (!py::type::handle_of(x).is(kNumpy[kNdarray]) || !py::isinstance<py::array_t<T>>(x)) {
    return false;
  }
  constexpr int kLayout = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                          py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  return (py::reinterpret_borrow<py::array>(x).flags() & kLayout) == kLayout;
}

// softmax_backward's result, computed in one pass over plain arrays `a` and
// `grad` of type T and of one non-empty shape, with `dim` an index of that
// shape; nothing otherwise.  Nothing as well when the arithmetic raised a
// floating-point exception: the NumPy calls then run again and warn or raise
// as np.errstate asks.
template <typename T>
std::optional<py::object> plain_softmax_backward(py::handle a, py::handle grad,
                                                 py::handle dim) {
  if (!is_plain_array<T>(a) || !is_plain_array<T>(grad) || !PyIndex_Check(dim.ptr())) {
    return std::nullopt;
  }
  const auto a_array = py::reinterpret_borrow<py::array_t<T>>(a);
  const auto grad_array = py::reinterpret_borrow<py::array_t<T>>(grad);
  const std::vector<py::ssize_t> shape(a_array.shape(), a_array.shape() + a_array.ndim());
  const auto rank = static_cast<py::ssize_t>(shape.size());
  if (rank == 0 || a_array.size() == 0 || grad_array.ndim() != rank ||
      !std::equal(shape.begin(), shape.end(), grad_array.shape())) {
    return std::nullopt;
  }
  py::ssize_t axis = PyNumber_AsSsize_t(dim.ptr(), nullptr);
  if (axis == -1 && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  if (axis < -rank || axis >= rank) {
    return std::nullopt;
  }
  axis = axis < 0 ? axis + rank : axis;
  int64_t outer = 1;
  int64_t inner = 1;
  for (py::ssize_t d = 0; d < axis; ++d) outer *= shape[d];
  for (py::ssize_t d = axis + 1; d < rank; ++d) inner *= shape[d];
  // The NumPy calls sum rows of the softmax axis.  With nothing before the axis
  // (outer of 1) those rows are a strided view, reduced term after term; else
  // the rows are contiguous (the axis was last, or the reshape copied them) and
  // summed pairwise.
  const SumOrder order = outer == 1 && inner > 1 ? SumOrder::kSequential : SumOrder::kPairwise;
  py::array_t<T> grad_z(shape);
  int raised = 0;
  {
    py::gil_scoped_release unlocked;
    std::feclearexcept(FE_ALL_EXCEPT);
    softmax_gradient(a_array.data(), grad_array.data(), grad_z.mutable_data(), outer,
                     shape[axis], inner, order);
    raised = std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW);
  }
  if (raised != 0) {
    return std::nullopt;
  }
  return std::move(grad_z);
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
  const py::object a = attr(self, kA);
  const py::object dim = attr(self, kDim);
  if (auto grad_z = plain_softmax_backward<float>(a, grad, dim)) {
    return *std::move(grad_z);
  }
  if (auto grad_z = plain_softmax_backward<double>(a, grad, dim)) {
    return *std::move(grad_z);
  }
  return softmax_backward(a, grad, dim);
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
