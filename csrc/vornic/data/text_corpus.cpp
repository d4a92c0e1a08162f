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
#include "common/class_body.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/imports.h"
#include "common/module.h"
#include "common/python_api.h"
#include "common/report.h"
#include "common/tensor_args.h"
#include "common/unpack.h"
#include "vornic/data/corpus_files.h"
#include "vornic/data/token_batches.h"
#include "vornic/data/transcript_file.h"

namespace vornic::data {
namespace {

namespace py = pybind11;

// Unlike the speech corpus, transcripts sit directly under `root`/partition with no "text"
// subdirectory, and every file there is a transcript.
constexpr const char* kTextDatasetDoc =
    R"doc(One partition of a text corpus, held in memory as teacher-forcing pairs.

Reads the ".npy" transcripts of `root`/partition in name order (the
settings come from `config['dataset']` when present, else `config`).
Items are (shifted, golden) token tensors; `collate_fn` pads them into
(targets_shifted, targets_golden, lengths).)doc";

constexpr const char* kSamplePromptsDoc = R"doc(Reseeds `random` with `seed` and draws up to `num_samples` sequences
longer than `prompt_length`; returns their first `prompt_length` ids
stacked (k, prompt_length) and the whole shifted sequences.)doc";

// `random.seed` and `random.sample` are reached through kRandom; they act on the interpreter's
// global generator, shared with all other Python code.
inline const Name kDatasetKey{"dataset"};
inline const ModuleRef kRandom{"random"};
inline const Name kSeed{"seed"};
inline const Name kSample{"sample"};

// The shifted and golden lists are attached to the dataset before they are filled, because
// TeacherForcingPairs appends to those same list objects. The counters therefore read 0 until
// store_totals runs.
void init_dataset(const py::object& self, const py::str& partition, const py::dict& config,
                  const py::object& tokenizer) {
  // A `dataset` sub-mapping, when present, holds every setting.
  const py::object data = config.contains(kDatasetKey.ptr())
                              ? config::require(config, kDatasetKey)
                              : py::object(config);

  set_attr(self, kConfig, config);
  set_attr(self, kPartition, partition);
  store_tokenizer(self, tokenizer);

  const py::object text_dir = join_path(config::require(data, kRoot), partition);
  set_attr(self, kTextDir, text_dir);
  py::list text_files = list_npy_files(text_dir);
  // When subset_count yields a count, only that many files are kept, taken from the front of the
  // listed order; otherwise every listed file is read.
  if (const std::optional<py::object> count = subset_count(subset_size_of(data), text_files.size())) {
    text_files = first_files(text_files, *count);
  }
  set_attr(self, kTextFiles, text_files);

  py::list shifted;
  py::list golden;
  set_attr(self, kTranscriptsShifted, shifted);
  set_attr(self, kTranscriptsGolden, golden);
  // These placeholders are overwritten by store_totals once every transcript has been read.
  for (const Name* counter : {&kTotalChars, &kTotalTokens, &kTextMaxLen}) {
    set_attr(self, *counter, py::int_(0));
  }

  report::print_line("Loading transcripts for " + utf8(partition) + " partition...");
  TeacherForcingPairs pairs(tokenizer, attr(self, kSosToken), attr(self, kEosToken), shifted,
                            golden);
  // Files are read in listed order, so item i is the transcript of text_files[i].
  for (py::handle path : progress(text_files)) {
    pairs.add(read_transcript(path));
  }
  pairs.store_totals(self);
  // The length is the number of pairs actually built, one per transcript file read.
  set_attr(self, kLength, py::int_(shifted.size()));
}

// `idx` indexes the stored Python lists, so a negative index counts from the end. Each call builds
// new tensors from the lists, so changing a returned tensor leaves the dataset untouched.
py::tuple get_item(const py::object& self, const py::int_& idx) {
  const at::Tensor shifted = long_tensor(attr(self, kTranscriptsShifted)[idx]);
  const at::Tensor golden = long_tensor(attr(self, kTranscriptsGolden)[idx]);
  return py::make_tuple(shifted, golden);
}

py::tuple collate(const py::object& self, const py::list& batch) {
  // zip(*batch) into the two groups, over a snapshot of the list as `*batch`
  // takes it: unpacking an item runs the item's own code, which may change the
  // caller's list, and the tuple keeps every item alive while it is used.
  const auto items = py::reinterpret_borrow<py::tuple>(steal(PySequence_Tuple(batch.ptr())));
  // An empty batch cannot be split.
  if (items.empty()) {
    raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 0)");
  }
  std::vector<at::Tensor> shifted;
  std::vector<at::Tensor> golden;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Each item must unpack into exactly two values; a non-tensor entry is reported with its item
    // index i and position.
    auto [first, second] = unpack<2>(items[i]);
    shifted.push_back(item_tensor(first, i, 0));
    golden.push_back(item_tensor(second, i, 1));
  }
  // The pad id is read before padding, so a non-numeric pad_token fails before any tensor is
  // built.
  const double pad = pad_value(self);
  // Lengths are taken before padding; shifted and golden sequences of one item have equal length.
  // For example, transcripts of 3 and 5 tokens give lengths (4, 6) and padded batches of shape (2,
  // 6).
  const at::Tensor lengths = sequence_lengths(shifted);
  const at::Tensor padded_shifted = pad_batch(shifted, pad);
  const at::Tensor padded_golden = pad_batch(golden, pad);
  return py::make_tuple(padded_shifted, padded_golden, lengths);
}

py::tuple sample_prompts(const py::object& self, const py::int_& num_samples,
                         int64_t prompt_length, const py::int_& seed) {
  // Reseeding makes the same seed over the same transcripts select the same sequences.
  call(kRandom[kSeed], seed);

  const py::list sequences = attr(self, kTranscriptsShifted);
  py::list valid_indices;
  for (size_t i = 0; i < sequences.size(); ++i) {
    // The shifted list includes the start token. With prompt_length 4, a transcript of 4 tokens
    // (shifted length 5) qualifies, but one of 3 tokens does not.
    if (static_cast<int64_t>(py::len(sequences[i])) > prompt_length) {
      valid_indices.append(i);
    }
  }
  const py::int_ num_valid(py::len(valid_indices));
  // min(num_samples, len(valid_indices))
  const py::int_ num_to_sample = num_valid < num_samples ? num_valid : num_samples;
  // random.sample draws without replacement, in random order; a negative num_samples makes it
  // raise ValueError.
  const py::object selected = call(kRandom[kSample], valid_indices, num_to_sample);

  std::vector<at::Tensor> prompts;
  py::list whole;
  for (py::handle index : selected) {
    const at::Tensor sequence = long_tensor(sequences[index]);
    // A Python slice: a negative length counts from the end.
    prompts.push_back(sequence.slice(0, 0, prompt_length));
    whole.append(sequence);
  }
  // When nothing qualifies or num_samples is 0, `prompts` is empty and at::stack raises. Otherwise
  // every prompt has the same length, so they stack into (k, prompt_length).
  return py::make_tuple(at::stack(prompts), whole);
}

void define_text_dataset(py::module_& m) {
  define_class(
      m, "LMDataset", kTorchData[kDatasetClass], kTextDatasetDoc,
      {
          method("__init__(self, partition: str, config: dict, tokenizer: LexaTokenizer)",
                 &init_dataset),
          avg_chars_per_token_method(),
          length_method(),
          method("__getitem__(self, idx: int) -> Tuple[torch.LongTensor, torch.LongTensor]",
                 &get_item, "The shifted and golden token tensors of sequence `idx`."),
          method("collate_fn(self, batch: List[Tuple[torch.LongTensor, torch.LongTensor]]) "
                 "-> Tuple[torch.Tensor, torch.Tensor, torch.Tensor]",
                 &collate,
                 "Pads a list of items into (targets_shifted, targets_golden, lengths)."),
          method("sample_prompts(self, num_samples: int, prompt_length: int, seed: int = 24680) "
                 "-> Tuple[torch.Tensor, List[torch.Tensor]]",
                 &sample_prompts, kSamplePromptsDoc),
      });
}

}  // namespace
}  // namespace vornic::data

VORNIC_MODULE(text_corpus, m) {
  m.doc() = "Text dataset: transcripts as teacher-forcing pairs, padding, prompt sampling.";
  // The list includes `random`, whose seed and sample functions sample_prompts calls.
  vornic::import_modules({"typing", "os", "numpy", "tqdm", "torch", "torch.utils.data",
                          "torch.nn.utils.rnn", "vornic.data.tokenizer", "random"});
  vornic::data::define_text_dataset(m);
}
