// SpeechEmbedding: the front-end of the speech recognizer.
//
// Shortens feature sequences in time by `time_reduction` with the
// convolutional stage, the recurrent stage, or the first followed by the
// second, and returns the new lengths with the output.
#pragma once

#include <cstdint>
#include <tuple>

#include "common/class_body.h"
#include "common/errors.h"
#include "common/python_api.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/model/front_end_rules.h"
#include "vornic/model/layer_names.h"

namespace vornic::model {

namespace speech_embedding {

constexpr const char* kDoc =
    R"doc(Speech front-end: shortens feature sequences in time by time_reduction
and projects them to output_dim, with the convolutions ('conv'), the
BLSTM stack ('lstm') or the convolutions followed by the stack ('both').

forward(x, x_len) returns the output (N, T', output_dim) and the new
lengths.)doc";

inline const Name kEmbeddingDim{"embedding_dim"};
inline const Name kReductionMethod{"reduction_method"};
inline const Name kCnn{"cnn"};
inline const Name kBlstm{"blstm"};
inline const Name kConv2DSubsampling{"Conv2DSubsampling"};
inline const Name kStackedBLSTMEmbedding{"StackedBLSTMEmbedding"};
inline const Name kInputDim{"input_dim"};
inline const Name kHiddenDim{"hidden_dim"};
inline const Name kOutputDim{"output_dim"};
inline const Name kTimeReduction{"time_reduction"};

inline const Keywords kConvKeywords{kDropout, kTimeReduction};
inline const Keywords kBlstmKeywords{kInputDim, kHiddenDim, kOutputDim, kTimeReduction, kDropout};

// The sizes are checked before any stage is built, and reduction_method must equal one of the
// three strings, or ValueError is raised. Stages get keyword arguments matched to the trailing
// positions of each call: the convolutions take input and output width by position, then dropout
// and time_reduction by keyword, while the LSTM stack takes all five by keyword.
inline void init(py::object self, int64_t input_dim, int64_t output_dim, int64_t time_reduction,
                 py::str method, double dropout) {
  init_nn_module(self);
  require_positive_dimensions({input_dim, output_dim, time_reduction});
  require_dropout_rate(dropout);
  // The comparison is Python equality, so a str subclass with the same text is accepted too.
  const bool conv = method.equal(py::str("conv"));
  const bool lstm = method.equal(py::str("lstm"));
  const bool both = method.equal(py::str("both"));
  if (!conv && !lstm && !both) {
    raise(PyExc_ValueError, "reduction_method must be 'conv', 'lstm', or 'both'");
  }

  // Both stages emit output_dim features, which is also kept as embedding_dim for callers.
  const py::int_ embedding_dim(output_dim);
  set_attr(self, kEmbeddingDim, embedding_dim);
  set_attr(self, kReductionMethod, method);

  // With both stages the LSTM stack takes the larger factor.
  int64_t conv_factor = conv ? time_reduction : 1;
  // A single stage takes the whole reduction and the unused factor stays 1. For example, 'conv'
  // with time_reduction 4 gives conv_factor 4 and lstm_factor 1, and no LSTM stack is built.
  int64_t lstm_factor = lstm ? time_reduction : 1;
  if (both) {
    std::tie(lstm_factor, conv_factor) = factor_pair(time_reduction);
  }

  // Both attributes exist for every method, set to None here. forward and
  // calculate_downsampled_length skip a stage by testing for None.
  set_attr(self, kCnn, py::none());
  set_attr(self, kBlstm, py::none());
  const py::float_ rate(dropout);
  if (conv || both) {
    set_attr(self, kCnn,
             call(kFrontEndModule[kConv2DSubsampling], kConvKeywords, py::int_(input_dim),
                  embedding_dim, rate, py::int_(conv_factor)));
  }
  if (lstm || both) {
    // With 'both', the stack reads the convolutions' output, which is embedding_dim wide; alone,
    // it reads the raw input_dim features.
    const py::int_ lstm_input_dim = both ? embedding_dim : py::int_(input_dim);
    set_attr(self, kBlstm,
             call(kFrontEndModule[kStackedBLSTMEmbedding], kBlstmKeywords, lstm_input_dim,
                  embedding_dim, embedding_dim, py::int_(lstm_factor), rate));
  }
}

// The convolutions run before the LSTM stack. Each present stage must return exactly two items,
// the new features and lengths, which feed the next stage; an absent stage passes both through
// unchanged.
inline py::tuple forward(py::object self, py::object x, py::object x_len) {
  for (const Name* stage : {&kCnn, &kBlstm}) {
    const py::object module = attr(self, *stage);
    if (!module.is_none()) {
      const auto result = unpack<2>(call(module, x, x_len));
      x = result[0];
      x_len = result[1];
    }
  }
  return py::make_tuple(x, x_len);
}

// Follows forward's stage order but only on lengths, so no features are needed. The convolutional
// stage is given its own two time strides, read from its attributes, while the stack needs only
// the lengths.
inline py::object calculate_downsampled_length(py::object self, py::object lengths) {
  const py::object cnn = attr(self, kCnn);
  if (!cnn.is_none()) {
    lengths = call_method(cnn, kCalculateDownsampledLength, lengths, attr(cnn, kTimeStride1),
                          attr(cnn, kTimeStride2));
  }
  const py::object blstm = attr(self, kBlstm);
  if (!blstm.is_none()) {
    lengths = call_method(blstm, kCalculateDownsampledLength, lengths);
  }
  return lengths;
}

}  // namespace speech_embedding

// Binds the functions above as methods of an nn.Module subclass. closest_factors is exposed on the
// class as well.
inline void define_speech_embedding(py::module_& m) {
  namespace embedding = speech_embedding;
  define_class(
      m, "SpeechEmbedding", nn_module_class(), embedding::kDoc,
      {
          method("__init__(self, input_dim: int, output_dim: int, time_reduction: int = 6, "
                 "reduction_method: str = 'lstm', dropout: float = 0.0)",
                 &embedding::init),
          method(kClosestFactorsDeclaration, &closest_factors_method, kClosestFactorsDoc),
          method("forward(self, x, x_len)", &embedding::forward,
                 "(N, T, input_dim), (N,) -> (N, T', output_dim), lengths (N,)."),
          method("calculate_downsampled_length(self, lengths)",
                 &embedding::calculate_downsampled_length,
                 "Lengths that forward returns for these input lengths."),
      });
}

}  // namespace vornic::model
