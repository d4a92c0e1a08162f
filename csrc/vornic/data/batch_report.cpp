// vornic.data.batch_report: a printed check of a data loader before training.
//
// Shows the partition, the batch count and size, the tensor shapes of the
// loader's first batch and the dataset's length figures.  The loader and its
// dataset are used only through their attributes, so any loader over a speech
// or text dataset will do.
#include <algorithm>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "common/python_api.h"
#include "common/module.h"
#include "common/report.h"
#include "common/unpack.h"

namespace vornic::data {
namespace {

namespace py = pybind11;

constexpr std::size_t kRuleWidth = 50;
constexpr std::size_t kLabelWidth = 25;

void print_rule(char symbol) { report::print_line(std::string(kRuleWidth, symbol)); }

// "label" padded to the label column, then ": " and the value.
void print_row(const std::string& label, const std::string& value) {
  std::string line = label;
  line.resize(std::max(kLabelWidth, label.size()), ' ');
  report::print_line(line + ": " + value);
}

// The tensor's shape as a list of ints, e.g. "[8, 1642, 80]".
std::string shape_text(py::handle tensor) {
  py::list dims;
  for (py::handle dim : tensor.attr("shape")) {
    PyObject* as_int = PyNumber_Long(dim.ptr());
    if (as_int == nullptr) {
      throw py::error_already_set();
    }
    dims.append(py::reinterpret_steal<py::object>(as_int));
  }
  return report::text(dims);
}

// One shape row for each batch entry that is present.
void print_shapes(py::handle feats, py::handle transcripts_shifted,
                  py::handle transcripts_golden, py::handle feat_lengths,
                  py::handle transcript_lengths) {
  const std::pair<const char*, py::handle> rows[] = {
      {"Feature Shape", feats},
      {"Shifted Transcript Shape", transcripts_shifted},
      {"Golden Transcript Shape", transcripts_golden},
      {"Feature Lengths Shape", feat_lengths},
      {"Transcript Lengths Shape", transcript_lengths},
  };
  for (const auto& [label, entry] : rows) {
    if (!entry.is_none()) {
      print_row(label, shape_text(entry));
    }
  }
}

void batch_report(py::object dataloader) {
  print_rule('=');
  report::print_line(py::str("Dataloader Verification").attr("center")(kRuleWidth).cast<std::string>());
  print_rule('=');
  const py::object dataset = dataloader.attr("dataset");
  print_row("Dataloader Partition", report::text(dataset.attr("partition")));
  print_rule('-');
  print_row("Number of Batches", std::to_string(py::len(dataloader)));
  print_row("Batch Size", report::text(dataloader.attr("batch_size")));
  print_rule('-');
  std::string checking = "Checking shapes of the data...";
  checking.resize(kRuleWidth, ' ');
  report::print_line(checking + "\n");

  // Only the first batch is examined; the loop over the loader ends when the
  // second one arrives, as a `for ... break` would.
  py::object feat_max_len;
  py::object text_max_len;
  const py::object batches = py::iter(dataloader);
  if (PyObject* first = PyIter_Next(batches.ptr())) {
    const auto batch = py::reinterpret_steal<py::object>(first);
    const py::none none;
    if (has_attribute(dataset, "feat_max_len")) {
      auto [feats, shifted, golden, feat_lengths, transcript_lengths] = unpack<5>(batch);
      print_shapes(feats, shifted, golden, feat_lengths, transcript_lengths);
      feat_max_len = dataset.attr("feat_max_len");
      text_max_len = dataset.attr("text_max_len");
    } else if (has_attribute(dataset, "text_max_len")) {
      auto [shifted, golden, lengths] = unpack<3>(batch);
      print_shapes(none, shifted, golden, none, lengths);
      text_max_len = dataset.attr("text_max_len");
    }
    py::reinterpret_steal<py::object>(PyIter_Next(batches.ptr()));
  }
  if (PyErr_Occurred()) {
    throw py::error_already_set();
  }

  print_rule('-');
  if (feat_max_len) {
    print_row("Max Feature Length", report::text(feat_max_len));
  }
  if (text_max_len) {
    print_row("Max Transcript Length", report::text(text_max_len));
  }
  if (has_attribute(dataset, "get_avg_chars_per_token")) {
    const py::object average = dataset.attr("get_avg_chars_per_token")();
    print_row("Avg. Chars per Token", report::format(average, ".2f"));
  }
  print_rule('=');
}

}  // namespace
}  // namespace vornic::data

VORNIC_MODULE(batch_report, m) {
  namespace py = pybind11;
  m.doc() = "Printed check of a data loader: partition, batch shapes, length figures.";
  m.def("batch_report", &vornic::data::batch_report, py::arg("dataloader"),
        "Prints the partition, batch count and size, the shapes of the first batch,\n"
        "the dataset's maximum lengths and its characters per token.");
}
