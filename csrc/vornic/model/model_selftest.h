// Dummy inputs and a self-test for trying the models without data.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

#include "common/native_function.h"
#include "common/python_api.h"
#include "common/tensor_args.h"
#include "common/unpack.h"
#include "vornic/model/layer_names.h"
#include "vornic/model/model_support.h"

namespace vornic::model::transformers {

namespace selftest {

// Batch size of every dummy batch, the 8 named in kInputsDoc.
inline constexpr int64_t kDummyBatchSize = 8;

// Looked up among the module's globals at each call, so rebinding either name reaches
// test_decoder_only.
inline const Name kGetDecoderOnlyInputs{"get_decoder_only_inputs"};
inline const Name kDecoderOnlyTransformer{"DecoderOnlyTransformer"};

constexpr const char* kInputsDoc =
    "A dummy batch: (8, max_len) random token ids below num_classes and (8,)\n"
    "float lengths, all max_len.";

// (8, max_len) int64 ids drawn uniformly below num_classes from PyTorch's
// global generator, and (8,) lengths of the default float dtype, all max_len.
inline py::tuple dummy_token_batch(int64_t max_len, int64_t num_classes) {
  // The upper bound is exclusive, so ids fall in [0, num_classes), e.g. 0..9999 with the default
  // of 10000.
  at::Tensor token_ids = at::randint(0, num_classes, {kDummyBatchSize, max_len});
  // Ones of the default float dtype times max_len, e.g. eight values of 300.0 for max_len 300.
  at::Tensor lengths = at::ones({kDummyBatchSize}) * max_len;
  return py::make_tuple(token_ids, lengths);
}

// Builds a language model and prints its torchinfo summary on dummy inputs.
inline void test_decoder_only(int64_t num_layers, int64_t num_heads, int64_t d_model,
                              int64_t d_ff, py::float_ dropout, int64_t max_len,
                              int64_t num_classes) {
  const py::int_ length(max_len);
  const py::int_ classes(num_classes);
  const auto inputs = unpack<2>(call(global(kGetDecoderOnlyInputs), length, classes));
  // The language model takes d_model before num_heads, the reverse of this function's own
  // parameter order.
  const py::object model =
      call(global(kDecoderOnlyTransformer), py::int_(num_layers), py::int_(d_model),
           py::int_(num_heads), py::int_(d_ff), dropout, length, classes);
  // The ids and lengths are handed to summary as one list, input_data=[ids, lengths].
  py::list input_data;
  input_data.append(inputs[0]);
  input_data.append(inputs[1]);
  call(global(kSummary), kInputDataKeyword, model, input_data);
}

}  // namespace selftest

inline void define_model_selftest(py::module_& m) {
  def_function(m, "get_decoder_only_inputs(max_len: int = 300, num_classes: int = 10000)",
               &selftest::dummy_token_batch, selftest::kInputsDoc);
  // Bound to the same function as get_decoder_only_inputs, so the encoder-decoder dummy batch is
  // also a token batch with the same defaults and doc.
  def_function(m, "get_encoder_decoder_inputs(max_len: int = 300, num_classes: int = 10000)",
               &selftest::dummy_token_batch, selftest::kInputsDoc);
  // Its default num_classes is 1000, while the input builders default to 10000; test_decoder_only
  // always passes its own value.
  def_function(m,
               "test_decoder_only(num_layers: int = 12, num_heads: int = 8, d_model: int = 512, "
               "d_ff: int = 2048, dropout: float = 0.1, max_len: int = 300, "
               "num_classes: int = 1000)",
               &selftest::test_decoder_only,
               "Builds a language model and prints its torchinfo summary on dummy inputs.");
}

}  // namespace vornic::model::transformers
