// Dummy inputs and a self-test for trying the models without data.
#pragma once

#include <ATen/ATen.h>

#include "common/args.h"
#include "common/torch_modules.h"
#include "common/unpack.h"
#include "vornic/model/model_support.h"

namespace vornic::model::transformers {

inline constexpr int64_t kDummyBatchSize = 8;

// (8, max_len) int64 ids drawn uniformly below num_classes from PyTorch's
// global generator, and (8,) lengths of the default float dtype, all max_len.
inline py::tuple dummy_token_batch(py::object max_len_arg, py::object num_classes_arg) {
  const int64_t max_len = args::to_int64(max_len_arg, "max_len");
  const int64_t num_classes = args::to_int64(num_classes_arg, "num_classes");
  at::Tensor token_ids = at::randint(0, num_classes, {kDummyBatchSize, max_len});
  at::Tensor lengths = at::ones({kDummyBatchSize}) * max_len;
  return py::make_tuple(token_ids, lengths);
}

// Builds a language model and prints its torchinfo summary on dummy inputs.
inline void test_decoder_only(py::object num_layers_arg, py::object num_heads_arg,
                              py::object d_model_arg, py::object d_ff_arg,
                              py::object dropout_arg, py::object max_len_arg,
                              py::object num_classes_arg) {
  const py::int_ num_layers = args::to_int(num_layers_arg, "num_layers");
  const py::int_ num_heads = args::to_int(num_heads_arg, "num_heads");
  const py::int_ d_model = args::to_int(d_model_arg, "d_model");
  const py::int_ d_ff = args::to_int(d_ff_arg, "d_ff");
  const py::float_ dropout(args::to_double(dropout_arg));
  const py::int_ max_len = args::to_int(max_len_arg, "max_len");
  const py::int_ num_classes = args::to_int(num_classes_arg, "num_classes");

  const auto inputs = unpack<2>(global("get_decoder_only_inputs")(max_len, num_classes));
  const py::object model = global("DecoderOnlyTransformer")(num_layers, d_model, num_heads, d_ff,
                                                            dropout, max_len, num_classes);
  py::list input_data;
  input_data.append(inputs[0]);
  input_data.append(inputs[1]);
  global("summary")(model, py::arg("input_data") = input_data);
}

inline void define_model_selftest(py::module_& m) {
  const char* inputs_doc =
      "A dummy batch: (8, max_len) random token ids below num_classes and (8,)\n"
      "float lengths, all max_len.";
  m.def("get_decoder_only_inputs", &dummy_token_batch, py::arg("max_len") = 300,
        py::arg("num_classes") = 10000, inputs_doc);
  m.def("get_encoder_decoder_inputs", &dummy_token_batch, py::arg("max_len") = 300,
        py::arg("num_classes") = 10000, inputs_doc);
  m.def("test_decoder_only", &test_decoder_only, py::arg("num_layers") = 12,
        py::arg("num_heads") = 8, py::arg("d_model") = 512, py::arg("d_ff") = 2048,
        py::arg("dropout") = 0.1, py::arg("max_len") = 300, py::arg("num_classes") = 1000,
        "Builds a language model and prints its torchinfo summary on dummy inputs.");
}

}  // namespace vornic::model::transformers
