// Conv2DSubsampling: the convolutional stage of the speech front-end.
//
// Two strided 2-D convolutions over (time, frequency), each followed by GELU,
// then a linear projection of every output frame and dropout.  Only time is
// strided; the lengths follow a closed-form rule.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

#include "common/args.h"
#include "common/class_body.h"
#include "common/pynum.h"
#include "common/python_api.h"
#include "common/tensor_args.h"
#include "common/torch_modules.h"
#include "vornic/model/cpu_half_precision.h"
#include "vornic/model/front_end_rules.h"
#include "vornic/model/layer_names.h"

namespace vornic::model {

namespace conv_subsampling {

constexpr const char* kDoc =
    R"doc(Two strided 2-D convolutions over (time, frequency), each followed by
GELU, then a linear projection of every frame and dropout.

forward(x, x_len) returns the output (N, T'', output_dim) and the
lengths after both convolutions, in the dtype of x_len.)doc";

inline const Name kConv{"conv"};
inline const Name kLinearOut{"linear_out"};
inline const Name kConv2d{"Conv2d"};
inline const Keywords kStrideKeyword{kStride};

// Output length of an unpadded convolution with kernel k and stride s along
// one axis, (L - (k - 1) - 1) // s + 1, keeping the dtype of `lengths`.
inline at::Tensor output_length(const at::Tensor& lengths, int64_t kernel, int64_t stride) {
  return at::floor_divide(lengths - (kernel - 1) - 1, stride) + 1;
}

// The same rule on a plain Python number, with the interpreter's arithmetic.
inline py::object output_length(const py::object& length, int64_t kernel, int64_t stride) {
  const py::object shifted = length - py::int_(kernel - 1) - py::int_(1);
  return pynum::floor_divide(shifted, py::int_(stride)) + py::int_(1);
}

// Lengths after both convolutions; a tensor stays a tensor of its own dtype
// and device, a number stays a number.
inline py::object downsampled_length(const py::object& lengths, int64_t kernel, int64_t stride1,
                                     int64_t stride2) {
  if (is_tensor(lengths)) {
    const at::Tensor once = output_length(THPVariable_Unpack(lengths.ptr()), kernel, stride1);
    return py::cast(output_length(once, kernel, stride2));
  }
  return output_length(output_length(lengths, kernel, stride1), kernel, stride2);
}

// Conv2d(in, out, kernel, stride=(time_stride, 1)): strided in time only.
inline py::object time_strided_conv(int64_t in_channels, int64_t out_channels, int64_t kernel,
                                    int64_t time_stride) {
  return call(kTorchNn[kConv2d], kStrideKeyword, py::int_(in_channels), py::int_(out_channels),
              py::int_(kernel), py::make_tuple(time_stride, 1));
}

inline void init(py::object self, int64_t input_dim, int64_t output_dim, double dropout,
                 int64_t time_reduction, int64_t kernel_size) {
  init_nn_module(self);
  set_attr(self, kKernelSize, py::int_(kernel_size));
  const auto [stride1, stride2] = factor_pair(time_reduction);
  set_attr(self, kTimeStride1, py::int_(stride1));
  set_attr(self, kTimeStride2, py::int_(stride2));

  // Axes are (time, frequency): only time is strided.
  set_attr(self, kConv,
           call(kTorchNn[kSequential], time_strided_conv(1, output_dim, kernel_size, stride1),
                call(kTorchNn[kGelu]),
                time_strided_conv(output_dim, output_dim, kernel_size, stride2),
                call(kTorchNn[kGelu])));
  // The frequency axis shrinks by the same rule with stride 1 in both layers.
  const py::object frequency_bins = downsampled_length(py::int_(input_dim), kernel_size, 1, 1);
  const py::object linear_in_dim = frequency_bins * py::int_(output_dim);
  set_attr(self, kLinearOut, call(kTorchNn[kLinear], linear_in_dim, py::int_(output_dim)));
  set_attr(self, kDropout, call(kTorchNn[kDropoutModule], py::float_(dropout)));
}

inline py::tuple forward(py::object self, const at::Tensor& x, py::object x_len) {
  // (N, T, F) -> (N, 1, T, F) -> (N, C, T'', F'')
  const at::Tensor maps = [&] {
    const CpuHalfAutocastOff full_precision_region(x);
    return tensor_of(
        call(attr(self, kConv), py::cast(full_precision_region.full_precision(x).unsqueeze(1))),
        "self.conv(...)");
  }();
  const int64_t batch = maps.size(0);
  const int64_t frames = maps.size(2);
  // One channel-major vector per output frame: (N, T'', C * F'').
  const at::Tensor frame_vectors = maps.transpose(1, 2).reshape({batch, frames, -1});
  py::object output =
      call(attr(self, kDropout), call(attr(self, kLinearOut), py::cast(frame_vectors)));
  py::object lengths = call_method(self, kCalculateDownsampledLength, x_len,
                                   attr(self, kTimeStride1), attr(self, kTimeStride2));
  return py::make_tuple(output, lengths);
}

inline py::object calculate_downsampled_length(py::object self, py::object lengths, int64_t stride1,
                                               int64_t stride2) {
  const int64_t kernel = args::to_int64(attr(self, kKernelSize), "kernel_size");
  return downsampled_length(lengths, kernel, stride1, stride2);
}

}  // namespace conv_subsampling

inline void define_conv_subsampling(py::module_& m) {
  namespace conv = conv_subsampling;
  define_class(
      m, "Conv2DSubsampling", nn_module_class(), conv::kDoc,
      {
          method("__init__(self, input_dim: int, output_dim: int, dropout: float = 0.0, "
                 "time_reduction: int = 2, kernel_size: int = 3)",
                 &conv::init),
          method(kClosestFactorsDeclaration, &closest_factors_method, kClosestFactorsDoc),
          method("forward(self, x: Tensor, x_len)", &conv::forward,
                 "(N, T, input_dim), (N,) -> (N, T'', output_dim), lengths (N,)."),
          method("calculate_downsampled_length(self, lengths, stride1: int, stride2: int)",
                 &conv::calculate_downsampled_length,
                 "Lengths (tensor or number) after the two convolutions with these strides."),
      });
}

}  // namespace vornic::model
