// vornic.decoding.token_search: greedy, beam and sampling search over a caller's
// score function.
//
// The search loops run here over ATen tensors.  What callers may replace (the
// score function, the tokenizer, `max_length`, and the two step methods
// `_apply_repeat_penalty` and `_filter_logits`) is looked up on the generator
// where the search uses it, so reassigned attributes and subclass overrides take
// effect.  Each step's tensor work runs with the GIL released; values the loop
// must see on the host (the finished flags, beam tokens and scores) are brought
// over once per step.
#include <cstdint>
#include <tuple>
#include <vector>

#include <ATen/ATen.h>
#include <torch/csrc/autograd/python_variable.h>

#include "common/args.h"
#include "common/python_api.h"
#include "common/errors.h"
#include "common/imports.h"
#include "common/module.h"
#include "common/pyclass.h"
#include "common/torch_modules.h"
#include "vornic/decoding/beam_search.h"
#include "vornic/decoding/fused_step.h"
#include "vornic/decoding/logit_filter.h"
#include "vornic/decoding/repeat_penalty.h"
#include "vornic/decoding/row_steps.h"

namespace vornic::decoding {
namespace {

namespace py = pybind11;

// An integer as int64, saturated at the ends of the range: step limits, beam
// widths and top-k all treat a larger value like the largest one.
int64_t saturated_index(py::handle value) {
  const py::object integer = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!integer) {
    throw py::error_already_set();
  }
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (overflow != 0) {
    return overflow > 0 ? INT64_MAX : INT64_MIN;
  }
  return result;
}

// getattr(tokenizer, "pad_id", 0).
int64_t padding_id(const py::object& tokenizer) {
  const py::object pad_id = find_attribute(tokenizer, "pad_id");
  return pad_id ? args::to_index(pad_id, "pad_id") : 0;
}

int64_t end_id(const py::object& tokenizer) { return args::to_index(tokenizer.attr("eos_id"), "eos_id"); }

// The prompt checks that open every search.
at::Tensor checked_prompts(const py::object& x) {
  if (!THPVariable_Check(x.ptr())) {
    raise(PyExc_TypeError, "Input x must be a torch tensor");
  }
  at::Tensor prompts = THPVariable_Unpack(x.ptr());
  if (prompts.dim() != 2) {
    raise(PyExc_ValueError, "Input x must be 2-dimensional (batch_size, seq_len)");
  }
  return prompts;
}

// The generator's current `max_length`; it must leave room for the prompts.
int64_t checked_max_length(const py::object& self, const at::Tensor& prompts) {
  const py::object max_length = self.attr("max_length");
  if (max_length < py::int_(prompts.size(1))) {
    raise(PyExc_ValueError, "max_length must be >= input sequence length");
  }
  return saturated_index(max_length);
}

bool all_true(const at::Tensor& flags) {
  py::gil_scoped_release no_gil;
  return all_finished(flags);
}

// Greedy search and sampling: one token per row and step until every row has
// ended or the rows reach `max_length`.  `choose(logits, x)` turns the score
// function's logits into (log-probabilities of the chosen tokens, the tokens).
// From the step that produces the end token on, a row receives the padding id.
template <typename Choose>
py::tuple extend_rows(const py::object& self, const at::Tensor& prompts, int64_t max_length,
                      const Choose& choose) {
  const int64_t steps = max_length - prompts.size(1);
  const auto device = at::TensorOptions().device(prompts.device());
  Rows rows{prompts, at::zeros({prompts.size(0)}, device),
            at::zeros({prompts.size(0)}, device.dtype(at::kBool))};
  const int64_t pad = padding_id(self.attr("tokenizer"));
  for (int64_t step = 0; step < steps && !all_true(rows.finished); ++step) {
    at::Tensor token_scores;
    at::Tensor tokens;
    std::tie(token_scores, tokens) = choose(self.attr("score_fn")(rows.tokens), rows.tokens);
    const int64_t eos = end_id(self.attr("tokenizer"));
    py::gil_scoped_release no_gil;
    advance_rows(rows, token_scores, tokens, eos, pad);
  }
  return py::make_tuple(rows.tokens, rows.scores);
}

py::tuple generate_greedy(const py::object& self, const py::object& x,
                          const py::object& temperature_arg, const py::object& penalty_arg) {
  const double temperature = args::to_double(temperature_arg);
  const py::float_ repeat_penalty(args::to_double(penalty_arg));
  const at::Tensor prompts = checked_prompts(x);
  const int64_t max_length = checked_max_length(self, prompts);
  return extend_rows(self, prompts, max_length,
                     [&](const py::object& logits, const at::Tensor& rows) {
                       const auto penalised = self.attr("_apply_repeat_penalty")(
                                                      logits, rows, repeat_penalty)
                                                  .cast<at::Tensor>();
                       py::gil_scoped_release no_gil;
                       // Ties go to the lowest id, the first maximum.
                       return most_likely(scale_by_temperature(penalised, temperature));
                     });
}

py::tuple generate_sample(const py::object& self, const py::object& x,
                          const py::object& temperature_arg, const py::object& top_k_arg,
                          const py::object& top_p_arg) {
  const py::float_ temperature(args::to_double(temperature_arg));
  const py::int_ top_k = args::to_int(top_k_arg, "top_k");
  const py::float_ top_p(args::to_double(top_p_arg));
  const at::Tensor prompts = checked_prompts(x);
  const int64_t max_length = checked_max_length(self, prompts);
  if (temperature.cast<double>() <= 0) {
    raise(PyExc_ValueError, "temperature must be > 0");
  }
  if (saturated_index(top_k) < 0) {
    raise(PyExc_ValueError, "top_k must be >= 0");
  }
  if (top_p.cast<double>() <= 0 || top_p.cast<double>() > 1.0) {
    raise(PyExc_ValueError, "top_p must be > 0 and <= 1.0");
  }
  return extend_rows(
      self, prompts, max_length, [&](const py::object& logits, const at::Tensor&) {
        const auto filtered =
            self.attr("_filter_logits")(logits, temperature, top_k, top_p).cast<at::Tensor>();
        py::gil_scoped_release no_gil;
        const at::Tensor log_probs = at::log_softmax(filtered, -1);
        // One draw per row from PyTorch's global generator.
        const at::Tensor tokens = at::multinomial(log_probs.exp(), 1);
        return std::make_tuple(log_probs.gather(-1, tokens).squeeze(-1), tokens.squeeze(-1));
      });
}

py::tuple generate_beam(const py::object& self, const py::object& x,
                        const py::object& beam_width_arg, const py::object& temperature_arg,
                        const py::object& penalty_arg) {
  const int64_t beam_width = saturated_index(args::to_int(beam_width_arg, "beam_width"));
  const double temperature = args::to_double(temperature_arg);
  const py::float_ repeat_penalty(args::to_double(penalty_arg));
  const at::Tensor prompts = checked_prompts(x);
  if (beam_width < 1) {
    raise(PyExc_ValueError, "beam_width must be >= 1");
  }
  const int64_t max_length = checked_max_length(self, prompts);
  const py::object tokenizer = self.attr("tokenizer");
  const int64_t vocab = args::to_index(tokenizer.attr("num_classes"), "num_classes");
  const int64_t eos = end_id(tokenizer);
  const int64_t pad = padding_id(tokenizer);

  const int64_t batch = prompts.size(0);
  const int64_t steps = max_length - prompts.size(1);
  // Only hypothesis 0 (the prompt) is live at the start.
  at::Tensor sequences = prompts.unsqueeze(1).repeat({1, beam_width, 1});
  at::Tensor scores =
      at::full({batch, beam_width}, kDead, at::TensorOptions().device(prompts.device()));
  scores.select(1, 0).fill_(0.0);
  std::vector<double> host_scores(batch * beam_width, kDead);
  for (int64_t element = 0; element < batch; ++element) {
    host_scores[element * beam_width] = 0.0;
  }
  const at::ScalarType token_dtype = at::promote_types(prompts.scalar_type(), at::kLong);
  FinishedHypotheses finished(batch, beam_width, max_length, pad,
                              prompts.options().dtype(token_dtype));

  for (int64_t step = 0; step < steps; ++step) {
    const int64_t length = sequences.size(2);
    at::Tensor logits = self.attr("score_fn")(sequences.view({batch * beam_width, length}))
                            .cast<at::Tensor>()
                            .view({batch, beam_width, vocab});
    logits = self.attr("_apply_repeat_penalty")(logits, sequences, repeat_penalty)
                 .cast<at::Tensor>();

    py::gil_scoped_release no_gil;
    const BeamStep best = extend_beams(sequences, scores, logits, temperature);
    // The step's tokens and scores, read on the host in one transfer.
    at::Tensor host =
        at::stack({best.tokens.to(at::kDouble), best.scores.to(at::kDouble)}).to(at::kCPU);
    double* step_tokens = host.data_ptr<double>();
    double* step_scores = step_tokens + batch * beam_width;
    finished.record(best, step_tokens, step_scores, eos);
    host_scores.assign(step_scores, step_scores + batch * beam_width);
    sequences = best.sequences;
    scores = best.scores.masked_fill(best.tokens == eos, kDead);
    if (finished.complete(host_scores)) {
      break;
    }
  }

  at::Tensor final_sequences;
  at::Tensor final_scores;
  {
    py::gil_scoped_release no_gil;
    std::tie(final_sequences, final_scores) = finished.best(
        sequences, host_scores, prompts.scalar_type(), c10::get_default_dtype_as_scalartype());
  }
  return py::make_tuple(final_sequences, final_scores);
}

// Returns the caller's `logits` object, changed in place unless the penalty is 1.
py::object apply_repeat_penalty(const py::object& /*self*/, const py::object& logits_arg,
                                const py::object& sequences_arg, const py::object& penalty_arg) {
  const double penalty = args::to_double(penalty_arg);
  if (penalty == 1.0) {
    return logits_arg;
  }
  const auto logits = logits_arg.cast<at::Tensor>();
  const auto sequences = sequences_arg.cast<at::Tensor>();
  bool penalised = true;
  {
    py::gil_scoped_release no_gil;
    if (batched_penalty_applies(logits, sequences, penalty)) {
      penalise_seen_tokens(logits, sequences, penalty);
    } else {
      penalised = penalise_row_by_row(logits, sequences, penalty);
    }
  }
  if (!penalised) {
    raise(PyExc_ZeroDivisionError, "float division by zero");
  }
  return logits_arg;
}

at::Tensor filter_logits_method(const py::object& /*self*/, const py::object& logits,
                                const py::object& temperature, const py::object& top_k,
                                const py::object& top_p) {
  const double temperature_value = args::to_double(temperature);
  const int64_t top_k_value = saturated_index(args::to_int(top_k, "top_k"));
  const double top_p_value = args::to_double(top_p);
  const auto raw = logits.cast<at::Tensor>();
  py::gil_scoped_release no_gil;
  return filter_logits(raw, temperature_value, top_k_value, top_p_value);
}

// Cuts a 1-D sequence, or each row of a batch, after its first end token.
py::object post_process_sequence(const at::Tensor& seq, const py::object& tokenizer) {
  const int64_t eos = end_id(tokenizer);
  if (seq.dim() == 1) {
    const at::Tensor positions = (seq == eos).nonzero();
    if (positions.size(0) == 0) {
      return py::cast(seq);
    }
    return py::cast(seq.slice(0, 0, positions[0].item<int64_t>() + 1));
  }
  const at::Tensor eos_mask = seq == eos;
  const at::Tensor first_eos = eos_mask.to(at::kFloat).cumsum(1).eq(1) & eos_mask;
  const at::Tensor keep = first_eos.cumsum(1).eq(0) | first_eos;
  const at::Tensor lengths = keep.flatten(1).sum(1).to(at::kCPU);
  const int64_t* length = lengths.data_ptr<int64_t>();
  py::list rows;
  for (int64_t row = 0; row < seq.size(0); ++row) {
    rows.append(seq[row].slice(0, 0, length[row]));
  }
  return rows;
}

void init_generator(const py::object& self, const py::object& score_fn,
                    const py::object& tokenizer, const py::object& max_length,
                    const py::object& device) {
  const py::int_ length_limit = args::to_int(max_length, "max_length");
  const py::str device_name = args::expect_str(device, "device");
  self.attr("score_fn") = score_fn;
  self.attr("tokenizer") = tokenizer;
  self.attr("max_length") = length_limit;
  self.attr("device") = device_name;
}

void define_sequence_generator(py::module_& m, const py::str& default_device) {
  PyClass(m, "SequenceGenerator", py::module_::import("builtins").attr("object"),
          "Extends batches of token prefixes from a score function.\n\n"
          "`score_fn` maps an int64 prefix tensor (N, L) to next-token logits (N, V);\n"
          "it is looked up on the instance at every step, so it may be replaced\n"
          "between searches.  Every search stops when all sequences have ended or\n"
          "the total length, prompt included, reaches `max_length`.")
      .def("__init__", &init_generator, py::arg("score_fn"), py::arg("tokenizer"),
           py::arg("max_length"), py::arg("device") = default_device)
      .def("generate_greedy", &generate_greedy, py::arg("x"), py::arg("temperature") = 1.0,
           py::arg("repeat_penalty") = 1.0,
           "Greedy search from prompts x (B, L0); returns (sequences (B, L), scores (B,)).\n"
           "Finished rows receive the padding id from their end step on.")
      .def("generate_beam", &generate_beam, py::arg("x"), py::arg("beam_width"),
           py::arg("temperature") = 1.0, py::arg("repeat_penalty") = 1.0,
           "Beam search from prompts x (B, L0); returns (sequences (B, K, max_length),\n"
           "scores (B, K)), best first, end tokens kept.")
      .def("generate_sample", &generate_sample, py::arg("x"), py::arg("temperature") = 1.0,
           py::arg("top_k") = 0, py::arg("top_p") = 1.0,
           "Sampling from prompts x (B, L0) with temperature, top-k and top-p filtering;\n"
           "returns (sequences (B, L), scores (B,)).")
      .def_static("post_process_sequence", &post_process_sequence, py::arg("seq"),
                  py::arg("tokenizer"),
                  "Cuts a sequence (L,) after its first end token; a batch (B, L) gives a\n"
                  "list of B such cuts.")
      .def("_apply_repeat_penalty", &apply_repeat_penalty, py::arg("logits"),
           py::arg("sequences"), py::arg("penalty") = 1.0,
           "Penalises, in place, the logits of the ids each row's sequence holds.")
      .def("_filter_logits", &filter_logits_method, py::arg("logits"),
           py::arg("temperature") = 1.0, py::arg("top_k") = 0, py::arg("top_p") = 1.0,
           "New logits after temperature, top-k and top-p filtering.");
}

}  // namespace
}  // namespace vornic::decoding

VORNIC_MODULE(token_search, m) {
  namespace py = pybind11;
  m.doc() = "Sequence generation: greedy, beam and sampling search.";
  const py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;
  m.attr("nn") = torch.attr("nn");
  vornic::import_from(m, "typing", {"Callable", "List", "Optional", "Tuple"});
  // Fixed once, at import: later changes of GPU availability do not move it.
  const bool has_gpu = vornic::args::to_bool(torch.attr("cuda").attr("is_available")());
  vornic::decoding::define_sequence_generator(m, py::str(has_gpu ? "cuda" : "cpu"));
}
