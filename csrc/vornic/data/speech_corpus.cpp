// vornic.data.speech_corpus: one partition of the speech corpus in memory.
//
// Construction reads every feature and transcript file of the partition once.
// Feature matrices (filterbank rows by frames) are kept as read, transcripts
// become teacher-forcing pairs, and a training partition under global
// normalisation accumulates the per-row mean and variance of all its frames in
// the same pass, so no concatenated copy of the corpus is ever made; that
// arithmetic runs on a thread of its own while the next files are read.  Items
// normalise their features as the `data` section says at that moment; batches
// pad them and, for training with SpecAugment switched on, mask them.  The
// arithmetic of both runs with the interpreter lock released.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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
#include "vornic/data/feature_arrays.h"
#include "vornic/data/feature_loader.h"
#include "vornic/data/feature_matrix.h"
#include "vornic/data/tensor_values.h"
#include "vornic/data/token_batches.h"
#include "vornic/data/transcript_file.h"

namespace vornic::data {
namespace {

namespace py = pybind11;

// The partition without transcripts.
constexpr const char* kUntranscribedPartition = "test-clean";

// Threads reading feature files while the transcripts are read: copying from
// the page cache into fresh memory is the cost, and two threads keep ahead of
// the transcripts without crowding a busy machine.
constexpr int kReaderThreads = 2;

bool equals_text(const py::object& value, const char* text) { return value.equal(py::str(text)); }

bool is_untranscribed(py::handle self) {
  return equals_text(self.attr("partition"), kUntranscribedPartition);
}

// An `assert` statement's test, which the interpreter skips under -O.
void check_assertion(bool condition, const char* message) {
  if (!condition && py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0) {
    raise(PyExc_AssertionError, message);
  }
}

// The global statistics given for other partitions must be tensors: items
// read them long after construction, where anything else would fail far from
// its cause.
void check_given_statistics(py::handle global_stats) {
  for (py::handle entry : py::iter(global_stats)) {
    if (!is_tensor(entry)) {
      raise(PyExc_TypeError,
            std::string("global_stats must hold tensors (global_mean, global_std), got ") +
                Py_TYPE(entry.ptr())->tp_name);
    }
  }
}

// A global statistic as float32 CPU values, one per filterbank row.
at::Tensor row_statistic(py::handle value, const char* name, int64_t rows) {
  if (!is_tensor(value)) {
    raise(PyExc_TypeError, std::string(name) + " must be a tensor, got " +
                               Py_TYPE(value.ptr())->tp_name);
  }
  const at::Tensor values = THPVariable_Unpack(value.ptr()).to(at::kCPU, at::kFloat).contiguous();
  if (values.numel() == 1) {
    return values.reshape({1}).expand({rows}).contiguous();
  }
  if (values.numel() != rows) {
    raise(PyExc_ValueError, std::string(name) + " holds " + std::to_string(values.numel()) +
                                " values for features of " + std::to_string(rows) + " rows");
  }
  return values.reshape({rows});
}

// The stored features of utterance `idx` (rows, frames) as a new float32
// tensor, normalised by the dataset's current `norm` setting.
at::Tensor item_features(py::handle self, py::handle idx) {
  const FloatFeatures features =
      float_features(py::module_::import("numpy"), self.attr("feats")[idx],
                     "Stored features of utterance " + report::repr(idx));
  const py::object norm = self.attr("config")["norm"];
  if (equals_text(norm, "global_mvn")) {
    const py::object mean = py::getattr(self, "global_mean", py::none());
    const py::object std = py::getattr(self, "global_std", py::none());
    check_assertion(!mean.is_none() && !std.is_none(),
                    "Global mean and std must be computed before normalization");
    const int64_t rows = features.matrix.size(0);
    const at::Tensor mean_rows = row_statistic(mean, "global_mean", rows);
    const at::Tensor std_rows = row_statistic(std, "global_std", rows);
    py::gil_scoped_release no_gil;
    return normalise_global(features.matrix, mean_rows, std_rows);
  }
  const bool cepstral = equals_text(norm, "cepstral");
  py::gil_scoped_release no_gil;
  return cepstral ? normalise_cepstral(features.matrix) : copy_features(features.matrix);
}

// Frequency masks, then time masks, on a padded batch (B, T, rows); every
// utterance draws its own masks from torch's global generator.
at::Tensor spec_augment(py::handle self, const at::Tensor& feats) {
  const py::object conf = self.attr("config")["specaug_conf"];
  at::Tensor masked = feats.transpose(1, 2);  // (B, rows, T), as the transforms expect
  if (args::to_bool(conf["apply_freq_mask"])) {
    const int64_t repeats = integer_setting(conf["num_freq_mask"], "num_freq_mask");
    const py::object freq_mask = self.attr("freq_mask");
    for (int64_t i = 0; i < repeats; ++i) {
      masked = transform_result(freq_mask(masked), "freq_mask");
    }
  }
  if (args::to_bool(conf["apply_time_mask"])) {
    const int64_t repeats = integer_setting(conf["num_time_mask"], "num_time_mask");
    const py::object time_mask = self.attr("time_mask");
    for (int64_t i = 0; i < repeats; ++i) {
      masked = transform_result(time_mask(masked), "time_mask");
    }
  }
  return masked.transpose(1, 2);
}

// global_mean and global_std: computed over this partition, or given.
void store_global_stats(py::handle self, const FeatureLoader& loader, py::handle global_stats) {
  if (loader.has_statistics()) {
    auto [mean, std] = loader.statistics();
    self.attr("global_std") = std;
    self.attr("global_mean") = mean;
  } else {
    auto [mean, std] = unpack<2>(global_stats);
    self.attr("global_mean") = mean;
    self.attr("global_std") = std;
  }
}

// The masking transforms: every utterance of a batch gets masks of its own.
void build_spec_augment(py::handle self, py::handle conf) {
  const py::module_ transforms = py::module_::import("torchaudio.transforms");
  self.attr("time_mask") = transforms.attr("TimeMasking")(
      py::arg("time_mask_param") = conf["time_mask_width_range"], py::arg("iid_masks") = true);
  self.attr("freq_mask") = transforms.attr("FrequencyMasking")(
      py::arg("freq_mask_param") = conf["freq_mask_width_range"], py::arg("iid_masks") = true);
}

void init_dataset(py::object self, py::object partition, py::object config_arg,
                  py::object tokenizer, py::object is_train_arg, py::object global_stats) {
  const py::dict config = args::expect_dict(config_arg, "config");
  args::expect_tuple(global_stats, "global_stats", /*optional=*/true);

  const bool is_train = args::to_bool(is_train_arg);
  self.attr("config") = config;
  self.attr("partition") = partition;
  self.attr("isTrainPartition") = py::bool_(is_train);
  store_tokenizer(self, tokenizer);

  const py::object fbank_dir = join_path(config["root"], partition, "fbank");
  self.attr("fbank_dir") = fbank_dir;
  py::list fbank_files = list_npy_files(fbank_dir);
  const std::optional<py::object> subset = subset_count(subset_size_of(config), fbank_files.size());
  if (subset) {
    fbank_files = first_files(fbank_files, *subset);
  }
  self.attr("fbank_files") = fbank_files;
  const size_t length = fbank_files.size();
  self.attr("length") = py::int_(length);

  const bool has_transcripts = !is_untranscribed(self);
  py::list text_files;
  if (has_transcripts) {
    const py::object text_dir = join_path(config["root"], partition, "text");
    self.attr("text_dir") = text_dir;
    text_files = list_npy_files(text_dir);
    if (subset) {
      text_files = first_files(text_files, *subset);
    }
    self.attr("text_files") = text_files;
    if (text_files.size() != length) {
      raise(PyExc_ValueError, "Number of feature and transcript files must match");
    }
  }

  py::list feats;
  py::list shifted;
  py::list golden;
  self.attr("feats") = feats;
  self.attr("transcripts_shifted") = shifted;
  self.attr("transcripts_golden") = golden;
  for (const char* counter : {"total_chars", "total_tokens", "feat_max_len", "text_max_len"}) {
    self.attr(counter) = py::int_(0);
  }

  const bool global_mvn = equals_text(config["norm"], "global_mvn");
  if (global_mvn && !global_stats.is_none()) {
    check_given_statistics(global_stats);
  }
  std::optional<int64_t> statistics_rows;
  if (global_mvn && global_stats.is_none()) {
    if (!is_train) {
      raise(PyExc_ValueError,
            "global_stats must be provided for non-training partitions when using global_mvn");
    }
    statistics_rows = integer_setting(config["num_feats"], "num_feats");
    if (*statistics_rows < 0) {
      raise(PyExc_ValueError,
            "num_feats must not be negative when global_mvn statistics are computed, got " +
                std::to_string(*statistics_rows));
    }
  }

  report::print_line("Loading data for " + report::text(partition) + " partition...");
  // Matrices converted for the statistics, kept alive until they are folded
  // in; declared before `loader`, whose destruction waits for its threads.
  py::list statistics_inputs;
  FeatureLoader loader(kReaderThreads, statistics_rows);
  TeacherForcingPairs pairs(tokenizer, self.attr("sos_token"), self.attr("eos_token"), shifted,
                            golden);
  const py::module_ numpy = py::module_::import("numpy");
  int64_t feat_max_len = 0;
  for (py::handle index : progress(py::module_::import("builtins").attr("range")(length))) {
    const py::object fbank_file = fbank_files[index];
    FeatureFile file = open_features(numpy, fbank_file, config["num_feats"]);
    feats.append(file.kept);
    const py::tuple shape = file.kept.attr("shape");
    feat_max_len = std::max(feat_max_len, shape[1].cast<int64_t>());
    at::Tensor matrix;
    if (loader.has_statistics()) {
      const int64_t rows = shape[0].cast<int64_t>();
      if (rows != loader.statistics_rows()) {
        raise(PyExc_ValueError, "Feature file " + report::repr(fbank_file) + " has " +
                                    std::to_string(rows) + " filterbank rows, fewer than " +
                                    std::to_string(loader.statistics_rows()));
      }
      matrix = borrow_matrix(file.kept, /*allow_double=*/true);
      if (!matrix.defined()) {
        FloatFeatures converted =
            float_features(numpy, file.kept, "Feature file " + report::repr(fbank_file));
        statistics_inputs.append(converted.owner);
        matrix = converted.matrix;
      }
    }
    loader.add(std::move(file.read), std::move(matrix));
    if (has_transcripts) {
      pairs.add(read_transcript(text_files[index]));
    }
  }
  std::optional<FeatureLoader::Failure> failure;
  {
    py::gil_scoped_release no_gil;
    failure = loader.wait();
  }
  if (failure) {
    raise_read_failure(fbank_files[failure->job], failure->code);
  }
  self.attr("feat_max_len") = py::int_(feat_max_len);
  pairs.store_totals(self);

  if (global_mvn) {
    store_global_stats(self, loader, global_stats);
  }
  build_spec_augment(self, config["specaug_conf"]);
}

py::tuple get_item(py::object self, py::object idx) {
  const at::Tensor features = item_features(self, idx);
  py::object shifted = py::none();
  py::object golden = py::none();
  if (!is_untranscribed(self)) {
    shifted = py::cast(long_tensor(self.attr("transcripts_shifted")[idx]));
    golden = py::cast(long_tensor(self.attr("transcripts_golden")[idx]));
  }
  return py::make_tuple(features, shifted, golden);
}

py::tuple collate(py::object self, py::object batch) {
  const std::vector<at::Tensor> features = item_entries(batch, 0);  // (rows, frames) each
  at::Tensor feats;                                                  // (B, T, rows)
  {
    py::gil_scoped_release no_gil;
    feats = pad_features(features);
  }
  const at::Tensor feat_lengths = sequence_lengths(features, /*dim=*/1);

  py::object targets_shifted = py::none();
  py::object targets_golden = py::none();
  py::object transcript_lengths = py::none();
  if (!is_untranscribed(self)) {
    const std::vector<at::Tensor> shifted = item_entries(batch, 1);
    const std::vector<at::Tensor> golden = item_entries(batch, 2);
    const double pad = pad_value(self);
    transcript_lengths = py::cast(sequence_lengths(shifted));
    targets_shifted = py::cast(pad_batch(shifted, pad));
    targets_golden = py::cast(pad_batch(golden, pad));
  }

  if (args::to_bool(self.attr("config")["specaug"]) &&
      args::to_bool(self.attr("isTrainPartition"))) {
    feats = spec_augment(self, feats);
  }
  return py::make_tuple(feats, targets_shifted, targets_golden, feat_lengths,
                        transcript_lengths);
}

void define_speech_dataset(py::module_& m) {
  PyClass dataset_class(
      m, "ASRDataset", py::module_::import("torch.utils.data").attr("Dataset"),
      "One partition of the speech corpus, held in memory.\n\n"
      "Reads `root`/partition/\"fbank\" (feature matrices, filterbank rows by\n"
      "frames) and, except for \"test-clean\", `root`/partition/\"text\"\n"
      "(transcripts), pairing the files by sorted position.  Items are\n"
      "(features, shifted tokens, golden tokens); `collate_fn` pads them into\n"
      "(feats, targets_shifted, targets_golden, feat_lengths, transcript_lengths).");
  dataset_class.def("__init__", &init_dataset, py::arg("partition"), py::arg("config"),
                    py::arg("tokenizer"), py::arg("isTrainPartition"),
                    py::arg("global_stats") = py::none());
  def_partition_members(dataset_class)
      .def("__getitem__", &get_item, py::arg("idx"),
           "Normalised features (num_feats, frames) and, except for \"test-clean\",\n"
           "the shifted and golden token tensors of utterance `idx`.")
      .def("collate_fn", &collate, py::arg("batch"),
           "Pads a list of items into a batch; masks the features with SpecAugment\n"
           "when `specaug` is set and this is the training partition.");
}

}  // namespace
}  // namespace vornic::data

VORNIC_MODULE(speech_corpus, m) {
  namespace py = pybind11;
  m.doc() = "Speech dataset: filterbank features with transcripts, normalisation, SpecAugment.";
  vornic::import_modules({"os", "numpy", "tqdm", "torch", "torchaudio.transforms",
                          "vornic.data.tokenizer"});
  vornic::data::define_speech_dataset(m);
}
