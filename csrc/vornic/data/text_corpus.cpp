// vornic.data.text_corpus: one partition of a text corpus in memory.
//
// Construction reads every transcript file of the partition once and keeps
// each as a teacher-forcing pair of token lists; items and batches only read
// them.  Prompt sampling picks sequences reproducibly from a seed through the
// interpreter's `random`, which it reseeds.
#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/ATen.h>

#include "common/args.h"
#include "common/errors.h"
#include "common/imports.h"
#include "common/module.h"
#include "common/pyclass.h"
#include "common/report.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/data/checked_values.h"
#include "vornic/data/corpus_files.h"
#include "vornic/data/tensor_values.h"
#include "vornic/data/token_batches.h"
#include "vornic/data/transcript_file.h"

namespace vornic::data {
namespace {

namespace py = pybind11;

constexpr int64_t kDefaultPromptSeed = 24680;

void init_dataset(py::object self, py::object partition_arg, py::object config_arg,
                  py::object tokenizer) {
  const py::str partition = args::expect_str(partition_arg, "partition");
  const py::dict config = args::expect_dict(config_arg, "config");
  // A `dataset` sub-mapping, when present, holds every setting.
  const py::object data = config.contains("dataset") ? py::object(config["dataset"]) : py::object(config);

  self.attr("config") = config;
  self.attr("partition") = partition;
  store_tokenizer(self, tokenizer);

  const py::object text_dir = join_path(data["root"], partition);
  self.attr("text_dir") = text_dir;
  py::list text_files = list_npy_files(text_dir);
  if (const std::optional<py::object> count = subset_count(subset_size_of(data), text_files.size())) {
    text_files = first_files(text_files, *count);
  }
  self.attr("text_files") = text_files;

  py::list shifted;
  py::list golden;
  self.attr("transcripts_shifted") = shifted;
  self.attr("transcripts_golden") = golden;
  for (const char* counter : {"total_chars", "total_tokens", "text_max_len"}) {
    self.attr(counter) = py::int_(0);
  }

  report::print_line("Loading transcripts for " + std::string(partition) + " partition...");
  TeacherForcingPairs pairs(tokenizer, self.attr("sos_token"), self.attr("eos_token"), shifted,
                            golden);
  for (py::handle path : progress(text_files)) {
    pairs.add(read_transcript(path));
  }
  pairs.store_totals(self);
  self.attr("length") = py::int_(shifted.size());
}

py::tuple get_item(py::object self, py::object idx_arg) {
  const py::int_ idx = args::to_int(idx_arg, "idx");
  const at::Tensor shifted = long_tensor(self.attr("transcripts_shifted")[idx]);
  const at::Tensor golden = long_tensor(self.attr("transcripts_golden")[idx]);
  return py::make_tuple(shifted, golden);
}

py::tuple collate(py::object self, py::object batch_arg) {
  const py::list batch = args::expect_list(batch_arg, "batch");
  // zip(*batch) into the two groups, over a snapshot of the list as `*batch`
  // takes it: unpacking an item runs the item's own code, which may change the
  // caller's list, and the tuple keeps every item alive while it is used.
  const auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(batch.ptr()));
  if (!items) {
    throw py::error_already_set();
  }
  // An empty batch cannot be split.
  if (items.empty()) {
    raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 0)");
  }
  std::vector<at::Tensor> shifted;
  std::vector<at::Tensor> golden;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto [first, second] = unpack<2>(items[i]);
    shifted.push_back(item_tensor(first, i, 0));
    golden.push_back(item_tensor(second, i, 1));
  }
  const double pad = pad_value(self);
  const at::Tensor lengths = sequence_lengths(shifted);
  const at::Tensor padded_shifted = pad_batch(shifted, pad);
  const at::Tensor padded_golden = pad_batch(golden, pad);
  return py::make_tuple(padded_shifted, padded_golden, lengths);
}

py::tuple sample_prompts(py::object self, py::object num_samples_arg,
                         py::object prompt_length_arg, py::object seed_arg) {
  const py::int_ num_samples = args::to_int(num_samples_arg, "num_samples");
  const py::int_ prompt_length = args::to_int(prompt_length_arg, "prompt_length");
  const py::int_ seed = args::to_int(seed_arg, "seed");

  const py::module_ random = py::module_::import("random");
  random.attr("seed")(seed);

  const py::list sequences = self.attr("transcripts_shifted");
  py::list valid_indices;
  for (size_t i = 0; i < sequences.size(); ++i) {
    if (py::int_(py::len(sequences[i])) > prompt_length) {
      valid_indices.append(i);
    }
  }
  const py::object num_to_sample =
      py::module_::import("builtins").attr("min")(num_samples, py::len(valid_indices));
  const py::object selected = random.attr("sample")(valid_indices, num_to_sample);

  const int64_t prefix = prompt_length.cast<int64_t>();
  std::vector<at::Tensor> prompts;
  py::list whole;
  for (py::handle index : selected) {
    const at::Tensor sequence = long_tensor(sequences[index]);
    // A Python slice: a negative length counts from the end.
    prompts.push_back(sequence.slice(0, 0, prefix));
    whole.append(sequence);
  }
  return py::make_tuple(at::stack(prompts), whole);
}

void define_text_dataset(py::module_& m) {
  PyClass dataset_class(
      m, "LMDataset", py::module_::import("torch.utils.data").attr("Dataset"),
      "One partition of a text corpus, held in memory as teacher-forcing pairs.\n\n"
      "Reads the \".npy\" transcripts of `root`/partition in name order (the\n"
      "settings come from `config['dataset']` when present, else `config`).\n"
      "Items are (shifted, golden) token tensors; `collate_fn` pads them into\n"
      "(targets_shifted, targets_golden, lengths).");
  dataset_class.def("__init__", &init_dataset, py::arg("partition"), py::arg("config"),
                    py::arg("tokenizer"));
  def_partition_members(dataset_class)
      .def("__getitem__", &get_item, py::arg("idx"),
           "The shifted and golden token tensors of sequence `idx`.")
      .def("collate_fn", &collate, py::arg("batch"),
           "Pads a list of items into (targets_shifted, targets_golden, lengths).")
      .def("sample_prompts", &sample_prompts, py::arg("num_samples"), py::arg("prompt_length"),
           py::arg("seed") = kDefaultPromptSeed,
           "Reseeds `random` with `seed` and draws up to `num_samples` sequences\n"
           "longer than `prompt_length`; returns their first `prompt_length` ids\n"
           "stacked (k, prompt_length) and the whole shifted sequences.");
}

}  // namespace
}  // namespace vornic::data

VORNIC_MODULE(text_corpus, m) {
  namespace py = pybind11;
  m.doc() = "Text dataset: transcripts as teacher-forcing pairs, padding, prompt sampling.";
  vornic::import_modules({"typing", "os", "numpy", "tqdm", "torch", "torch.utils.data",
                          "torch.nn.utils.rnn", "vornic.data.tokenizer", "random"});
  vornic::data::define_text_dataset(m);
}
