// Attention heat maps: one map (query positions by key positions) drawn with
// seaborn and saved as "<attn_type>_attention_epoch<N>.png" under "attn",
// then logged to the tracking run as an image.
#pragma once

#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/report.h"
#include "vornic/trainers/coach_core/core_support.h"
#include "vornic/trainers/coach_core/tracking.h"

namespace vornic::trainers::coach_core {

namespace py = pybind11;

// Closes a pyplot figure when it leaves scope, so a drawing that fails does
// not leave figures accumulating in pyplot's registry over a long run.
class FigureGuard {
 public:
  FigureGuard(py::object pyplot, py::object figure)
      : pyplot_(std::move(pyplot)), figure_(std::move(figure)) {}
  FigureGuard(const FigureGuard&) = delete;
  FigureGuard& operator=(const FigureGuard&) = delete;

  ~FigureGuard() {
    py::error_scope pending;
    try {
      pyplot_.attr("close")(figure_);
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("closing an attention heat map");
    }
  }

 private:
  py::object pyplot_;
  py::object figure_;
};

// A tensor as a host array, cut from any autograd graph; anything else as given.
inline py::object host_matrix(py::object weights) {
  if (py::isinstance(weights, global("torch").attr("Tensor"))) {
    return weights.attr("cpu")().attr("detach")().attr("numpy")();
  }
  return weights;
}

// Draws `matrix` as a heat map into a new figure and saves it at `path`.
inline void draw_heat_map(py::handle matrix, const py::int_& epoch, py::handle path) {
  const py::object plt = global("plt");
  const FigureGuard figure(plt, plt.attr("figure")(py::arg("figsize") = py::make_tuple(10, 8)));
  global("sns").attr("heatmap")(matrix, py::arg("cmap") = "viridis", py::arg("cbar") = true);
  plt.attr("title")("Attention Weights - Epoch " + report::text(epoch));
  plt.attr("xlabel")("Source Sequence");
  plt.attr("ylabel")("Target Sequence");
  plt.attr("savefig")(path);
}

inline void save_attention_plot(py::object self, py::object attn_weights, py::int_ epoch,
                                py::str attn_type) {
  const py::object matrix = host_matrix(std::move(attn_weights));
  const std::string kind = report::text(attn_type) + "_attention";
  const py::object path = global("os").attr("path").attr("join")(
      self.attr("attn_dir"), kind + "_epoch" + report::text(epoch) + ".png");
  draw_heat_map(matrix, epoch, path);

  if (tracking_on(self)) {
    py::dict image;
    image[py::str(kind)] = tracking_image(path);
    log_to_run(image, epoch);
  }
}

}  // namespace vornic::trainers::coach_core
