// Rules shared by the three classes of the speech front-end
// (vornic.model.acoustic_front): the split of a reduction factor into two
// strides, and the value tests of the constructors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/pynum.h"
#include "common/python_api.h"

namespace vornic::model {

namespace py = pybind11;

// The front-end module.  Its globals (a class, a self-test helper, or a name
// imported at load such as `summary`) are looked up at every use, as Python
// code would, so that rebinding the global reaches its users.
inline const ModuleRef kFrontEndModule{"vornic.model.acoustic_front"};

inline const Name kKernelSize{"kernel_size"};
inline const Name kStride{"stride"};
inline const Name kCalculateDownsampledLength{"calculate_downsampled_length"};
inline const Name kTimeStride1{"time_stride1"};
inline const Name kTimeStride2{"time_stride2"};

namespace front_end {

inline const Name kMax{"max"};
inline const Name kMin{"min"};

}  // namespace front_end

// Splits a total reduction factor into the two factors closest to its square
// root, larger first: 6 -> (3, 2), 8 -> (4, 2), a prime p -> (p, 1).  `n` is
// any number, taken with the interpreter's arithmetic: the integer part of
// n ** 0.5 is the first candidate, so a negative n fails the int() of its
// complex root, and 0 fails the modulo.
inline py::tuple closest_factors(const py::object& n) {
  py::object factor = py::int_(pynum::power(n, py::float_(0.5)));
  while (pynum::remainder(n, factor).not_equal(py::int_(0))) {
    factor = factor - py::int_(1);
  }
  const py::object cofactor = pynum::floor_divide(n, factor);
  return py::make_tuple(call(kBuiltins[front_end::kMax], factor, cofactor),
                        call(kBuiltins[front_end::kMin], factor, cofactor));
}

// The two factors of an integer `n`, for the strides of the stages; both are
// divisors of n, so they fit where n does.
inline std::pair<int64_t, int64_t> factor_pair(int64_t n) {
  const py::tuple factors = closest_factors(py::int_(n));
  return {factors[0].cast<int64_t>(), factors[1].cast<int64_t>()};
}

// The method every front-end class carries; the instance is not used.
inline py::tuple closest_factors_method(py::object /*self*/, py::object n) {
  return closest_factors(n);
}

inline constexpr const char* kClosestFactorsDeclaration = "closest_factors(self, n)";
inline constexpr const char* kClosestFactorsDoc =
    "Splits n into the two factors closest to its square root, larger first.";

inline void require_positive_dimensions(std::initializer_list<int64_t> dimensions) {
  for (const int64_t dimension : dimensions) {
    if (dimension <= 0) {
      raise(PyExc_ValueError, "All dimension values must be positive");
    }
  }
}

inline void require_dropout_rate(double rate) {
  // Written as a negated range test so that NaN is refused too.
  if (!(rate >= 0.0 && rate < 1.0)) {
    raise(PyExc_ValueError, "Dropout rate must be between 0 and 1");
  }
}

}  // namespace vornic::model
