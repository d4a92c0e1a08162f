// What the speech and text datasets share: transcripts as teacher-forcing
// pairs, padded batches of token sequences, and the members and methods both
// classes have.
//
// A transcript of n token ids is stored as two lists of n + 1 ids: the shifted
// one (start token, then the ids) is the decoder input, the golden one (the
// ids, then the end token) its target.  Both stay plain lists until an item is
// taken.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "common/class_body.h"
#include "common/errors.h"
#include "common/python_api.h"
#include "common/tensor_args.h"

namespace vornic::data {

namespace py = pybind11;

// The base class of both datasets.
inline const ModuleRef kTorchData{"torch.utils.data"};
inline const Name kDatasetClass{"Dataset"};

// Members both datasets keep.
inline const Name kConfig{"config"};
inline const Name kPartition{"partition"};
inline const Name kRoot{"root"};
inline const Name kTextDir{"text_dir"};
inline const Name kTextFiles{"text_files"};
inline const Name kTokenizer{"tokenizer"};
inline const Name kEosToken{"eos_token"};
inline const Name kSosToken{"sos_token"};
inline const Name kPadToken{"pad_token"};
inline const Name kTranscriptsShifted{"transcripts_shifted"};
inline const Name kTranscriptsGolden{"transcripts_golden"};
inline const Name kTotalChars{"total_chars"};
inline const Name kTotalTokens{"total_tokens"};
inline const Name kTextMaxLen{"text_max_len"};
inline const Name kAvgCharsPerToken{"avg_chars_per_token"};
inline const Name kLength{"length"};

namespace batches_detail {
inline const Name kEosId{"eos_id"};
inline const Name kSosId{"sos_id"};
inline const Name kPadId{"pad_id"};
inline const Name kEncode{"encode"};

inline py::object avg_chars_per_token(const py::object& self) {
  return attr(self, kAvgCharsPerToken);
}

inline py::object length(const py::object& self) { return attr(self, kLength); }
}  // namespace batches_detail

// The members both datasets offer their loaders besides items and batches:
// the characters per token that `TeacherForcingPairs::store_totals` keeps, and
// the number of items.
inline ClassMember avg_chars_per_token_method() {
  return method("get_avg_chars_per_token(self) -> float",
                &batches_detail::avg_chars_per_token,
                "Characters per token over the partition (the integer 0 without tokens).");
}

inline ClassMember length_method() {
  return method("__len__(self) -> int", &batches_detail::length);
}

// Keeps `tokenizer` on a dataset, with its special ids under the dataset's names.
inline void store_tokenizer(py::handle dataset, const py::object& tokenizer) {
  using namespace batches_detail;
  set_attr(dataset, kTokenizer, tokenizer);
  set_attr(dataset, kEosToken, attr(tokenizer, kEosId));
  set_attr(dataset, kSosToken, attr(tokenizer, kSosId));
  set_attr(dataset, kPadToken, attr(tokenizer, kPadId));
}

// Tokenises transcripts into the pair lists of a dataset, counting as it goes.
class TeacherForcingPairs {
 public:
  TeacherForcingPairs(py::object tokenizer, py::object sos_token, py::object eos_token,
                      py::list shifted, py::list golden)
      : tokenizer_(std::move(tokenizer)),
        sos_token_(std::move(sos_token)),
        eos_token_(std::move(eos_token)),
        shifted_(std::move(shifted)),
        golden_(std::move(golden)) {}

  void add(const py::str& transcript) {
    total_chars_ += PyUnicode_GET_LENGTH(transcript.ptr());
    const py::object tokenized = call_method(tokenizer_, batches_detail::kEncode, transcript);
    const int64_t count = static_cast<int64_t>(py::len(tokenized));
    total_tokens_ += count;
    text_max_len_ = std::max(text_max_len_, count + 1);
    // List concatenation, so an encoder that returns anything but a list fails
    // here as `[sos] + tokenized` would.
    py::list start;
    start.append(sos_token_);
    py::list end;
    end.append(eos_token_);
    shifted_.append(concatenate(start, tokenized));
    golden_.append(concatenate(tokenized, end));
  }

  // Stores the counts on the dataset: `total_chars`, `total_tokens`,
  // `text_max_len` (largest token count plus one, the longest pair list; 0
  // without transcripts) and `avg_chars_per_token` (a float, or the integer 0
  // when there are no tokens).
  void store_totals(py::handle dataset) const {
    set_attr(dataset, kTotalChars, py::int_(total_chars_));
    set_attr(dataset, kTotalTokens, py::int_(total_tokens_));
    set_attr(dataset, kTextMaxLen, py::int_(text_max_len_));
    set_attr(dataset, kAvgCharsPerToken,
             total_tokens_ == 0 ? py::object(py::int_(0))
                                : py::object(py::float_(static_cast<double>(total_chars_) /
                                                        static_cast<double>(total_tokens_))));
  }

 private:
  static py::object concatenate(py::handle first, py::handle second) {
    return steal(PyNumber_Add(first.ptr(), second.ptr()));
  }

  py::object tokenizer_;
  py::object sos_token_;
  py::object eos_token_;
  py::list shifted_;
  py::list golden_;
  int64_t total_chars_ = 0;
  int64_t total_tokens_ = 0;
  int64_t text_max_len_ = 0;
};

// A new int64 tensor of a sequence of token ids (a list, as the datasets store
// them).  The ids are read from a snapshot: converting an id that is not an
// exact int runs its own code, which may change the list.
inline at::Tensor long_tensor(py::handle ids) {
  const auto values = py::reinterpret_borrow<py::tuple>(steal(PySequence_Tuple(ids.ptr())));
  at::Tensor tensor = at::empty({static_cast<int64_t>(values.size())}, at::kLong);
  int64_t* out = tensor.data_ptr<int64_t>();
  for (py::handle value : values) {
    const long long id = PyLong_AsLongLong(value.ptr());
    if (id == -1 && PyErr_Occurred()) {
      throw py::error_already_set();
    }
    *out++ = id;
  }
  return tensor;
}

// Entry `position` of batch item `item` as a tensor; anything else is a
// TypeError that says where it sits.
inline at::Tensor item_tensor(py::handle value, std::size_t item, std::size_t position) {
  if (!is_tensor(value)) {
    raise(PyExc_TypeError, "Expected a tensor at position " + std::to_string(position) +
                               " of batch item " + std::to_string(item) + ", got " +
                               Py_TYPE(value.ptr())->tp_name);
  }
  return THPVariable_Unpack(value.ptr());
}

// Entry `position` of every item of `batch`, as tensors, in batch order.  The
// batch is walked with the iterator protocol, which holds the batch and the
// current item, so an item whose code changes the batch cannot pull either
// away while it is read.
inline std::vector<at::Tensor> item_entries(py::handle batch, std::size_t position) {
  std::vector<at::Tensor> entries;
  for (py::handle item : py::iter(batch)) {
    entries.push_back(item_tensor(item[py::int_(position)], entries.size(), position));
  }
  return entries;
}

// The padding value of token batches: the dataset's `pad_token`, a number.
inline double pad_value(py::handle dataset) {
  const py::object pad = attr(dataset, kPadToken);
  const double value = PyFloat_AsDouble(pad.ptr());
  if (value == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
      throw py::error_already_set();  // an int too large for a float, say
    }
    PyErr_Clear();
    raise(PyExc_TypeError,
          std::string("pad_token must be a number, got ") + Py_TYPE(pad.ptr())->tp_name);
  }
  return value;
}

// (B,) int64 sizes of dimension `dim` of each sequence.
inline at::Tensor sequence_lengths(const std::vector<at::Tensor>& sequences, int64_t dim = 0) {
  at::Tensor lengths = at::empty({static_cast<int64_t>(sequences.size())}, at::kLong);
  int64_t* out = lengths.data_ptr<int64_t>();
  for (const at::Tensor& sequence : sequences) {
    *out++ = sequence.size(dim);
  }
  return lengths;
}

// (B, L, ...) batch of the sequences padded at the end with `value` to the
// longest of them, as torch.nn.utils.rnn.pad_sequence(batch_first=True).
inline at::Tensor pad_batch(const std::vector<at::Tensor>& sequences, double value) {
  return at::pad_sequence(sequences, /*batch_first=*/true, value);
}

}  // namespace vornic::data
