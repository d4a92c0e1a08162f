// Full precision for the speech front-end under a float16 autocast region on
// the CPU.
//
// The trainers run every forward pass in a float16 autocast region of the
// trainer's device.  On the CPU, PyTorch has no usable float16 kernels for two
// layers of the front-end (even where the processor has float16 arithmetic,
// as the one measured here does): the convolution's
// backward pass falls back to a reference kernel (measured here: 10 s instead
// of 0.1 s for one batch), and oneDNN cannot build a float16 LSTM at all
// ("could not create a primitive descriptor for the LSTM forward propagation
// primitive").  Those layers therefore run in float32 there, as if the region
// were switched off around them; the Transformer layers that follow keep
// float16.  On a GPU, under bfloat16, or outside autocast nothing changes.
#pragma once

#include <ATen/ATen.h>
#include <ATen/autocast_mode.h>

namespace vornic::model {

// Switches the CPU autocast region off for its lifetime when it is on with
// float16 and `input` lives on the CPU; restores it on destruction.
class CpuHalfAutocastOff {
 public:
  explicit CpuHalfAutocastOff(const at::Tensor& input)
      : active_(input.device().is_cpu() && at::autocast::is_autocast_enabled(at::kCPU) &&
                at::autocast::get_autocast_dtype(at::kCPU) == at::kHalf) {
    if (active_) {
      at::autocast::set_autocast_enabled(at::kCPU, false);
    }
  }
  ~CpuHalfAutocastOff() {
    if (active_) {
      at::autocast::set_autocast_enabled(at::kCPU, true);
    }
  }
  CpuHalfAutocastOff(const CpuHalfAutocastOff&) = delete;
  CpuHalfAutocastOff& operator=(const CpuHalfAutocastOff&) = delete;

  // `input` in float32 when the region was switched off and it is float16.
  at::Tensor full_precision(const at::Tensor& input) const {
    return active_ && input.scalar_type() == at::kHalf ? input.to(at::kFloat) : input;
  }

 private:
  bool active_;
};

}  // namespace vornic::model
