// vornic.model.acoustic_front: the speech front-end.
//
// Shortens padded filterbank batches (N, T, F) in time and projects every
// remaining frame to the model width, by strided convolutions
// (conv_subsampling.h), by pooled bidirectional LSTMs (blstm_embedding.h), or
// by both in sequence (speech_embedding.h).  Every stage returns the new
// per-utterance lengths with its output, so that padding masks can be built
// for the shortened sequences.  This file is the module entry and the
// self-tests for trying the front-end by hand.
#include <cstdint>

#include <ATen/ATen.h>

#include "common/imports.h"
#include "common/module.h"
#include "common/native_function.h"
#include "common/python_api.h"
#include "common/report.h"
#include "common/tensor_args.h"
#include "common/unpack.h"
#include "vornic/model/blstm_embedding.h"
#include "vornic/model/conv_subsampling.h"
#include "vornic/model/layer_names.h"
#include "vornic/model/speech_embedding.h"

namespace vornic::model {
namespace {

namespace py = pybind11;

inline const Name kGetInputs{"get_inputs"};

inline const Keywords kSelfTestSettings{speech_embedding::kTimeReduction,
                                        speech_embedding::kReductionMethod, kDropout};

// Standard-normal features (batch_size, max_length, input_dim) and float32
// lengths that mark every sequence as full.
py::tuple get_inputs(int64_t input_dim, int64_t max_length, int64_t batch_size) {
  const at::Tensor features = at::randn({batch_size, max_length, input_dim});
  const at::Tensor lengths = at::ones({batch_size}, at::kFloat) * max_length;
  return py::make_tuple(features, lengths);
}

// Builds a SpeechEmbedding for 80 features and width 256, prints its torchinfo
// summary, runs it on ten full 1000-frame sequences and prints the lengths.
void run_self_test(const char* reduction_method, const py::int_& time_reduction) {
  const auto [features, lengths] =
      unpack<2>(call(kFrontEndModule[kGetInputs], py::int_(80), py::int_(1000), py::int_(10)));
  const py::object model =
      call(kFrontEndModule[kSpeechEmbedding], kSelfTestSettings, py::int_(80), py::int_(256),
           time_reduction, py::str(reduction_method), py::float_(0.1));
  py::list input_data;
  input_data.append(features);
  input_data.append(lengths);
  call(kFrontEndModule[kSummary], kInputDataKeyword, model, input_data);
  const py::object new_lengths = unpack<2>(call(model, features, lengths))[1];
  report::print_line(report::text(new_lengths));
}

constexpr const char* kSelfTestDoc =
    "Prints the torchinfo summary of a SpeechEmbedding and the lengths it returns.";

void define_self_tests(py::module_& m) {
  def_function(m, "get_inputs(input_dim: int, max_length: int, batch_size: int)", &get_inputs,
               "Random features (batch_size, max_length, input_dim) and full float lengths.");
  def_function(m, "test_acoustic_front_lstm(time_reduction: int = 2)",
               [](py::int_ time_reduction) { run_self_test("lstm", time_reduction); },
               kSelfTestDoc);
  def_function(m, "test_acoustic_front_conv(time_reduction: int = 2)",
               [](py::int_ time_reduction) { run_self_test("conv", time_reduction); },
               kSelfTestDoc);
  def_function(m, "test_acoustic_front_both(time_reduction: int = 2)",
               [](py::int_ time_reduction) { run_self_test("both", time_reduction); },
               kSelfTestDoc);
}

}  // namespace
}  // namespace vornic::model

VORNIC_MODULE(acoustic_front, m) {
  using namespace vornic::model;
  m.doc() = "Speech front-end: convolutional subsampling, stacked BLSTM embedding and "
            "the speech embedding that combines them.";
  vornic::import_from(m, "torch.nn.utils.rnn", {"pack_padded_sequence", "pad_packed_sequence"});
  vornic::import_from(m, "torchinfo", {"summary"});
  define_stacked_blstm(m);
  define_conv_subsampling(m);
  define_speech_embedding(m);
  define_self_tests(m);
}
