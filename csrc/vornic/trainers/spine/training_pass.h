// One training pass over a loader: what both trainers' training epochs do
// around their own forward pass and losses.
//
// The model goes to training mode, a progress bar opens, the gradients are
// cleared once; then for every batch the trainer's step runs the forward pass
// and its losses inside the pass's float16 autocast region and adds its
// running figures, and the pass divides the batch's loss by the accumulation
// count, back-propagates it through the gradient scaler, steps the optimizer
// at the end of a window and shows the running figures with the window
// position.  After the last batch the partial window, if any, takes its step.
//
// One autocast manager serves the whole pass: each `with` enters it anew, and
// leaving it clears its cache of float16 weight copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include <pybind11/pybind11.h>

#include "common/python_api.h"
#include "vornic/trainers/spine/accumulation.h"
#include "vornic/trainers/spine/batch_loop.h"
#include "vornic/trainers/spine/progress_bar.h"

namespace vornic::trainers::spine {

namespace py = pybind11;

// What the trainer's step hands back for one batch: its loss before the
// division by the accumulation count, and the running figures for the
// progress bar (the window position is added after them).
template <std::size_t N>
struct BatchOutcome {
  py::object loss;
  std::array<py::object, N> postfix;
};

class TrainingPass {
 public:
  TrainingPass(py::handle trainer, py::handle loader, const char* description)
      : trainer_(trainer), loader_(loader), window_(trainer) {
    trainer.attr("model").attr("train")();
    bar_.emplace(loader, description);
    call_method(attr(trainer, names::kOptimizer), names::kZeroGrad);
    const py::module_ torch = py::module_::import("torch");
    autocast_ =
        torch.attr("autocast")(trainer.attr("device"), py::arg("dtype") = torch.attr("float16"));
  }

  // Runs step(batch, autocast) -> BatchOutcome<N - 1> for every batch;
  // `postfix` names the running figures, the window position last.
  template <std::size_t N, typename Step>
  void run(const Keywords<N>& postfix, Step&& step) {
    const py::object scaler = attr(trainer_, names::kScaler);
    for_each_batch(loader_, [&](int64_t index, py::object batch) {
      BatchOutcome<N - 1> outcome = step(std::move(batch), autocast_);
      const py::object divided = window_.divided(outcome.loss);
      outcome.loss = py::object();
      call_method(call_method(scaler, names::kScale, divided), names::kBackward);
      window_.after_batch(index);
      std::apply(
          [&](const auto&... values) {
            bar_->set_postfix(postfix, values..., window_.position(index));
          },
          outcome.postfix);
      bar_->advance();
    });
    window_.after_pass(py::int_(py::len(loader_)));
  }

  // Closes the progress bar once the pass's figures are formed.
  void close() { bar_->close(); }

 private:
  py::handle trainer_;  // borrowed from the caller, as the loader
  py::handle loader_;
  AccumulationWindow window_;
  std::optional<ProgressBar> bar_;
  py::object autocast_;
};

}  // namespace vornic::trainers::spine
