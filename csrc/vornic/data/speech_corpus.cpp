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
#include "vornic/data/feature_arrays.h"
#include "vornic/data/feature_loader.h"
#include "vornic/data/feature_matrix.h"
#include "vornic/data/token_batches.h"
#include "vornic/data/transcript_file.h"

namespace vornic::data {
namespace {

namespace py = pybind11;

constexpr const char* kSpeechDatasetDoc = R"doc(One partition of the speech corpus, held in memory.

Reads `root`/partition/"fbank" (feature matrices, filterbank rows by
frames) and, except for "test-clean", `root`/partition/"text"
(transcripts), pairing the files by sorted position.  Items are
(features, shifted tokens, golden tokens); `collate_fn` pads them into
(feats, targets_shifted, targets_golden, feat_lengths, transcript_lengths).)doc";

constexpr const char* kInitDeclaration =
    "__init__(self, partition: Literal['train-clean-100', 'dev-clean', 'test-clean'], "
    "config: dict, tokenizer: LexaTokenizer, isTrainPartition: bool, "
    "global_stats: Optional[Tuple[Tensor, Tensor]] = None)";

// Threads reading feature files while the transcripts are read: copying from
// the page cache into fresh memory is the cost, and two threads keep ahead of
// the transcripts without crowding a busy machine.
constexpr int kReaderThreads = 2;

// The partition without transcripts, and the normalisation modes.
inline const Name kUntranscribedPartition{"test-clean"};
inline const Name kGlobalMvn{"global_mvn"};
inline const Name kCepstral{"cepstral"};

// Members.
inline const Name kIsTrainPartition{"isTrainPartition"};
inline const Name kFbankDir{"fbank_dir"};
inline const Name kFbankFiles{"fbank_files"};
inline const Name kFeats{"feats"};
inline const Name kFeatMaxLen{"feat_max_len"};
inline const Name kGlobalMean{"global_mean"};
inline const Name kGlobalStd{"global_std"};
inline const Name kTimeMask{"time_mask"};
inline const Name kFreqMask{"freq_mask"};

// Settings of the `data` section.
inline const Name kNorm{"norm"};
inline const Name kNumFeats{"num_feats"};
inline const Name kSpecaug{"specaug"};
inline const Name kSpecaugConf{"specaug_conf"};
inline const Name kApplyFreqMask{"apply_freq_mask"};
inline const Name kNumFreqMask{"num_freq_mask"};
inline const Name kApplyTimeMask{"apply_time_mask"};
inline const Name kNumTimeMask{"num_time_mask"};
inline const Name kTimeMaskWidthRange{"time_mask_width_range"};
inline const Name kFreqMaskWidthRange{"freq_mask_width_range"};

inline const ModuleRef kSys{"sys"};
inline const Name kFlags{"flags"};
inline const Name kOptimize{"optimize"};
inline const ModuleRef kTransforms{"torchaudio.transforms"};
inline const Name kTimeMasking{"TimeMasking"};
inline const Name kFrequencyMasking{"FrequencyMasking"};
inline const Name kTimeMaskParam{"time_mask_param"};
inline const Name kFreqMaskParam{"freq_mask_param"};
inline const Name kIidMasks{"iid_masks"};
inline const Keywords kTimeMaskingKeywords{kTimeMaskParam, kIidMasks};
inline const Keywords kFrequencyMaskingKeywords{kFreqMaskParam, kIidMasks};

// value == text, by the value's own comparison.
bool equals(py::handle value, const Name& text) {
  const int equal = PyObject_RichCompareBool(value.ptr(), text.ptr(), Py_EQ);
  if (equal < 0) {
    throw py::error_already_set();
  }
  return equal == 1;
}

bool is_untranscribed(py::handle self) {
  return equals(attr(self, kPartition), kUntranscribedPartition);
}

// An `assert` statement's test, which the interpreter skips under -O.
void check_assertion(bool condition, const char* message) {
  if (!condition && !args::to_bool(attr(kSys[kFlags], kOptimize))) {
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

// The dataset's global statistic `name` as float32 CPU values, one per
// filterbank row.
at::Tensor row_statistic(py::handle value, const Name& name, int64_t rows) {
  const std::string source = std::string("self.") + name.text();
  const at::Tensor values = tensor_of(value, source.c_str()).to(at::kCPU, at::kFloat).contiguous();
  if (values.numel() == 1) {
    return values.reshape({1}).expand({rows}).contiguous();
  }
  if (values.numel() != rows) {
    raise(PyExc_ValueError, std::string(name.text()) + " holds " + std::to_string(values.numel()) +
                                " values for features of " + std::to_string(rows) + " rows");
  }
  return values.reshape({rows});
}

// getattr(self, name, None).
py::object attribute_or_none(py::handle self, const Name& name) {
  py::object value = find_attribute(self, name);
  return value ? value : py::none();
}

// The stored features of utterance `idx` (rows, frames) as a new float32
// tensor, normalised by the dataset's current `norm` setting.
at::Tensor item_features(py::handle self, py::handle idx) {
  const FloatFeatures features =
      float_features(steal(PyObject_GetItem(attr(self, kFeats).ptr(), idx.ptr())),
                     "Stored features of utterance " + report::repr(idx));
  const py::object norm = config::require(attr(self, kConfig), kNorm);
  if (equals(norm, kGlobalMvn)) {
    const py::object mean = attribute_or_none(self, kGlobalMean);
    const py::object std = attribute_or_none(self, kGlobalStd);
    check_assertion(!mean.is_none() && !std.is_none(),
                    "Global mean and std must be computed before normalization");
    const int64_t rows = features.matrix.size(0);
    const at::Tensor mean_rows = row_statistic(mean, kGlobalMean, rows);
    const at::Tensor std_rows = row_statistic(std, kGlobalStd, rows);
    py::gil_scoped_release no_gil;
    return normalise_global(features.matrix, mean_rows, std_rows);
  }
  const bool cepstral = equals(norm, kCepstral);
  py::gil_scoped_release no_gil;
  return cepstral ? normalise_cepstral(features.matrix) : copy_features(features.matrix);
}

// `count` applications of a masking transform (`source` names it) to a
// batch (B, rows, T).
at::Tensor apply_masks(const py::object& transform, const char* source, int64_t count,
                       at::Tensor masked) {
  for (int64_t i = 0; i < count; ++i) {
    masked = tensor_of(call(transform, py::cast(masked)), source);
  }
  return masked;
}

// Frequency masks, then time masks, on a padded batch (B, T, rows); every
// utterance draws its own masks from torch's global generator.
at::Tensor spec_augment(py::handle self, const at::Tensor& feats) {
  const py::object conf = config::require(attr(self, kConfig), kSpecaugConf);
  at::Tensor masked = feats.transpose(1, 2);  // (B, rows, T), as the transforms expect
  if (args::to_bool(config::require(conf, kApplyFreqMask))) {
    const int64_t count = args::to_index(config::require(conf, kNumFreqMask), kNumFreqMask.text());
    masked = apply_masks(attr(self, kFreqMask), "self.freq_mask(...)", count, masked);
  }
  if (args::to_bool(config::require(conf, kApplyTimeMask))) {
    const int64_t count = args::to_index(config::require(conf, kNumTimeMask), kNumTimeMask.text());
    masked = apply_masks(attr(self, kTimeMask), "self.time_mask(...)", count, masked);
  }
  return masked.transpose(1, 2);
}

// global_mean and global_std: computed over this partition, or given.
void store_global_stats(py::handle self, const FeatureLoader& loader, py::handle global_stats) {
  if (loader.has_statistics()) {
    auto [mean, std] = loader.statistics();
    set_attr(self, kGlobalStd, py::cast(std));
    set_attr(self, kGlobalMean, py::cast(mean));
  } else {
    auto [mean, std] = unpack<2>(global_stats);
    set_attr(self, kGlobalMean, mean);
    set_attr(self, kGlobalStd, std);
  }
}

// The masking transforms: every utterance of a batch gets masks of its own.
void build_spec_augment(py::handle self, py::handle conf) {
  const py::bool_ iid_masks(true);
  set_attr(self, kTimeMask,
           call(kTransforms[kTimeMasking], kTimeMaskingKeywords,
                config::require(conf, kTimeMaskWidthRange), iid_masks));
  set_attr(self, kFreqMask,
           call(kTransforms[kFrequencyMasking], kFrequencyMaskingKeywords,
                config::require(conf, kFreqMaskWidthRange), iid_masks));
}

void init_dataset(const py::object& self, const py::object& partition, const py::dict& config,
                  const py::object& tokenizer, bool is_train, const py::object& global_stats) {
  set_attr(self, kConfig, config);
  set_attr(self, kPartition, partition);
  set_attr(self, kIsTrainPartition, py::bool_(is_train));
  store_tokenizer(self, tokenizer);

  const py::str fbank("fbank");
  const py::object fbank_dir = join_path(config::require(config, kRoot), partition, fbank);
  set_attr(self, kFbankDir, fbank_dir);
  py::list fbank_files = list_npy_files(fbank_dir);
  const std::optional<py::object> subset = subset_count(subset_size_of(config), fbank_files.size());
  if (subset) {
    fbank_files = first_files(fbank_files, *subset);
  }
  set_attr(self, kFbankFiles, fbank_files);
  const size_t length = fbank_files.size();
  set_attr(self, kLength, py::int_(length));

  const bool has_transcripts = !is_untranscribed(self);
  py::list text_files;
  if (has_transcripts) {
    const py::str text("text");
    const py::object text_dir = join_path(config::require(config, kRoot), partition, text);
    set_attr(self, kTextDir, text_dir);
    text_files = list_npy_files(text_dir);
    if (subset) {
      text_files = first_files(text_files, *subset);
    }
    set_attr(self, kTextFiles, text_files);
    if (text_files.size() != length) {
      raise(PyExc_ValueError, "Number of feature and transcript files must match");
    }
  }

  py::list feats;
  py::list shifted;
  py::list golden;
  set_attr(self, kFeats, feats);
  set_attr(self, kTranscriptsShifted, shifted);
  set_attr(self, kTranscriptsGolden, golden);
  for (const Name* counter : {&kTotalChars, &kTotalTokens, &kFeatMaxLen, &kTextMaxLen}) {
    set_attr(self, *counter, py::int_(0));
  }

  const bool global_mvn = equals(config::require(config, kNorm), kGlobalMvn);
  if (global_mvn && !global_stats.is_none()) {
    check_given_statistics(global_stats);
  }
  std::optional<int64_t> statistics_rows;
  if (global_mvn && global_stats.is_none()) {
    if (!is_train) {
      raise(PyExc_ValueError,
            "global_stats must be provided for non-training partitions when using global_mvn");
    }
    statistics_rows = args::to_index(config::require(config, kNumFeats), kNumFeats.text());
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
  TeacherForcingPairs pairs(tokenizer, attr(self, kSosToken), attr(self, kEosToken), shifted,
                            golden);
  int64_t feat_max_len = 0;
  const py::object indices = call(reinterpret_cast<PyObject*>(&PyRange_Type), py::int_(length));
  for (py::handle index : progress(indices)) {
    const py::object fbank_file = fbank_files[index];
    FeatureFile file = open_features(fbank_file, config::require(config, kNumFeats));
    feats.append(file.kept);
    const py::tuple shape(attr(file.kept, kShape));
    feat_max_len = std::max(feat_max_len, args::to_index(shape[1], "shape"));
    at::Tensor matrix;
    if (loader.has_statistics()) {
      const int64_t rows = args::to_index(shape[0], "shape");
      if (rows != loader.statistics_rows()) {
        raise(PyExc_ValueError, "Feature file " + report::repr(fbank_file) + " has " +
                                    std::to_string(rows) + " filterbank rows, fewer than " +
                                    std::to_string(loader.statistics_rows()));
      }
      matrix = borrow_matrix(file.kept, /*allow_double=*/true);
      if (!matrix.defined()) {
        FloatFeatures converted =
            float_features(file.kept, "Feature file " + report::repr(fbank_file));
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
  set_attr(self, kFeatMaxLen, py::int_(feat_max_len));
  pairs.store_totals(self);

  if (global_mvn) {
    store_global_stats(self, loader, global_stats);
  }
  build_spec_augment(self, config::require(config, kSpecaugConf));
}

// Entry `idx` of the dataset's list `name` as an int64 tensor.
py::object transcript_tensor(py::handle self, const Name& name, py::handle idx) {
  return py::cast(long_tensor(steal(PyObject_GetItem(attr(self, name).ptr(), idx.ptr()))));
}

py::tuple get_item(const py::object& self, const py::object& idx) {
  const at::Tensor features = item_features(self, idx);
  py::object shifted = py::none();
  py::object golden = py::none();
  if (!is_untranscribed(self)) {
    shifted = transcript_tensor(self, kTranscriptsShifted, idx);
    golden = transcript_tensor(self, kTranscriptsGolden, idx);
  }
  return py::make_tuple(features, shifted, golden);
}

py::tuple collate(const py::object& self, const py::object& batch) {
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

  if (args::to_bool(config::require(attr(self, kConfig), kSpecaug)) &&
      args::to_bool(attr(self, kIsTrainPartition))) {
    feats = spec_augment(self, feats);
  }
  return py::make_tuple(feats, targets_shifted, targets_golden, feat_lengths,
                        transcript_lengths);
}

void define_speech_dataset(py::module_& m) {
  define_class(
      m, "ASRDataset", kTorchData[kDatasetClass], kSpeechDatasetDoc,
      {
          method(kInitDeclaration, &init_dataset),
          avg_chars_per_token_method(),
          length_method(),
          method("__getitem__(self, idx)", &get_item,
                 "Normalised features (num_feats, frames) and, except for \"test-clean\",\n"
                 "the shifted and golden token tensors of utterance `idx`."),
          method("collate_fn(self, batch)", &collate,
                 "Pads a list of items into a batch; masks the features with SpecAugment\n"
                 "when `specaug` is set and this is the training partition."),
      });
}

}  // namespace
}  // namespace vornic::data

VORNIC_MODULE(speech_corpus, m) {
  m.doc() = "Speech dataset: filterbank features with transcripts, normalisation, SpecAugment.";
  vornic::import_modules({"os", "numpy", "tqdm", "torch", "torchaudio.transforms",
                          "vornic.data.tokenizer"});
  vornic::data::define_speech_dataset(m);
}
