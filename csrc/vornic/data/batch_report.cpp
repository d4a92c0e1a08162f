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

#include "common/module.h"
#include "common/native_function.h"
#include "common/python_api.h"
#include "common/report.h"
#include "common/unpack.h"

namespace vornic::data {
namespace {

namespace py = pybind11;

constexpr const char* kBatchReportDoc = R"doc(Prints the partition, batch count and size, the shapes of the first batch,
the dataset's maximum lengths and its characters per token.)doc";

constexpr std::size_t kRuleWidth = 50;
constexpr std::size_t kLabelWidth = 25;

inline const Name kDataset{"dataset"};
inline const Name kPartition{"partition"};
inline const Name kBatchSize{"batch_size"};
inline const Name kFeatMaxLen{"feat_max_len"};
inline const Name kTextMaxLen{"text_max_len"};
inline const Name kGetAvgCharsPerToken{"get_avg_chars_per_token"};
inline const Name kShape{"shape"};
inline const Name kCenter{"center"};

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
  for (py::handle dim : attr(tensor, kShape)) {
    dims.append(steal(PyNumber_Long(dim.ptr())));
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

void batch_report(const py::object& dataloader) {
  print_rule('=');
  report::print_line(
      utf8(call_method(py::str("Dataloader Verification"), kCenter, py::int_(kRuleWidth))));
  print_rule('=');
  const py::object dataset = attr(dataloader, kDataset);
  print_row("Dataloader Partition", report::text(attr(dataset, kPartition)));
  print_rule('-');
  print_row("Number of Batches", std::to_string(py::len(dataloader)));
  print_row("Batch Size", report::text(attr(dataloader, kBatchSize)));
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
    if (has_attribute(dataset, kFeatMaxLen)) {
      auto [feats, shifted, golden, feat_lengths, transcript_lengths] = unpack<5>(batch);
      print_shapes(feats, shifted, golden, feat_lengths, transcript_lengths);
      feat_max_len = attr(dataset, kFeatMaxLen);
      text_max_len = attr(dataset, kTextMaxLen);
    } else if (has_attribute(dataset, kTextMaxLen)) {
      auto [shifted, golden, lengths] = unpack<3>(batch);
      print_shapes(none, shifted, golden, none, lengths);
      text_max_len = attr(dataset, kTextMaxLen);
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
  if (has_attribute(dataset, kGetAvgCharsPerToken)) {
    const py::object average = call_method(dataset, kGetAvgCharsPerToken);
    print_row("Avg. Chars per Token", report::format(average, ".2f"));
  }
  print_rule('=');
}

}  // namespace
}  // namespace vornic::data

VORNIC_MODULE(batch_report, m) {
  m.doc() = "Printed check of a data loader: partition, batch shapes, length figures.";
  vornic::def_function(m, "batch_report(dataloader) -> None", &vornic::data::batch_report,
                       vornic::data::kBatchReportDoc);
}
