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
#include <string>
#include <tuple>
#include <vector>

#include <ATen/ATen.h>

#include "common/args.h"
#include "common/class_body.h"
#include "common/errors.h"
#include "common/imports.h"
#include "common/module.h"
#include "common/python_api.h"
#include "common/tensor_args.h"
#include "common/torch_modules.h"
#include "vornic/decoding/beam_search.h"
#include "vornic/decoding/fused_step.h"
#include "vornic/decoding/logit_filter.h"
#include "vornic/decoding/repeat_penalty.h"
#include "vornic/decoding/row_steps.h"

namespace vornic::decoding {
namespace {

namespace py = pybind11;

constexpr const char* kSequenceGeneratorDoc = R"doc(Extends batches of token prefixes from a score function.

`score_fn` maps an int64 prefix tensor (N, L) to next-token logits (N, V);
it is looked up on the instance at every step, so it may be replaced
between searches.  Every search stops when all sequences have ended or
the total length, prompt included, reaches `max_length`.)doc";

constexpr const char* kGreedyDoc = R"doc(Greedy search from prompts x (B, L0); returns (sequences (B, L), scores (B,)).
Finished rows receive the padding id from their end step on.)doc";

constexpr const char* kBeamDoc = R"doc(Beam search from prompts x (B, L0); returns (sequences (B, K, max_length),
scores (B, K)), best first, end tokens kept.)doc";

constexpr const char* kSampleDoc = R"doc(Sampling from prompts x (B, L0) with temperature, top-k and top-p filtering;
returns (sequences (B, L), scores (B,)).)doc";

constexpr const char* kPostProcessDoc = R"doc(Cuts a sequence (L,) after its first end token; a batch (B, L) gives a
list of B such cuts.)doc";

inline const Name kScoreFn{"score_fn"};
inline const Name kTokenizer{"tokenizer"};
inline const Name kMaxLength{"max_length"};
inline const Name kDevice{"device"};
inline const Name kApplyRepeatPenalty{"_apply_repeat_penalty"};
inline const Name kFilterLogits{"_filter_logits"};
inline const Name kEosId{"eos_id"};
inline const Name kPadId{"pad_id"};
inline const Name kNumClasses{"num_classes"};
inline const Name kCuda{"cuda"};
inline const Name kIsAvailable{"is_available"};

// An integer as int64, saturated at the ends of the range: step limits and
// top-k treat a larger value like the largest one.
int64_t saturated_index(py::handle value) {
  const py::object integer = steal(PyNumber_Index(value.ptr()));
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (overflow != 0) {
    return overflow > 0 ? INT64_MAX : INT64_MIN;
  }
  return result;
}

// getattr(tokenizer, "pad_id", 0).
int64_t padding_id(const py::object& tokenizer) {
  const py::object pad_id = find_attribute(tokenizer, kPadId);
  return pad_id ? args::to_index(pad_id, kPadId.text()) : 0;
}

int64_t end_id(const py::object& tokenizer) {
  return args::to_index(attr(tokenizer, kEosId), kEosId.text());
}

// The prompt checks that open every search.
at::Tensor checked_prompts(const py::object& x) {
  if (!is_tensor(x)) {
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
  const py::object max_length = attr(self, kMaxLength);
  if (max_length < py::int_(prompts.size(1))) {
    raise(PyExc_ValueError, "max_length must be >= input sequence length");
  }
  return saturated_index(max_length);
}

// self.score_fn(prefixes): the next-token logits of every prefix row.
at::Tensor score(const py::object& self, const at::Tensor& prefixes) {
  return tensor_of(call_method(self, kScoreFn, py::cast(prefixes)), "self.score_fn(...)");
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
  const int64_t pad = padding_id(attr(self, kTokenizer));
  for (int64_t step = 0; step < steps && !all_true(rows.finished); ++step) {
    at::Tensor token_scores;
    at::Tensor tokens;
    std::tie(token_scores, tokens) = choose(score(self, rows.tokens), rows.tokens);
    const int64_t eos = end_id(attr(self, kTokenizer));
    py::gil_scoped_release no_gil;
    advance_rows(rows, token_scores, tokens, eos, pad);
  }
  return py::make_tuple(rows.tokens, rows.scores);
}

// self._apply_repeat_penalty(logits, sequences, penalty), whose result must be
// a tensor.
at::Tensor penalised(const py::object& self, const at::Tensor& logits,
                     const at::Tensor& sequences, const py::float_& penalty) {
  return tensor_of(call_method(self, kApplyRepeatPenalty, py::cast(logits), py::cast(sequences),
                               penalty),
                   "self._apply_repeat_penalty(...)");
}

py::tuple generate_greedy(const py::object& self, const py::object& x, double temperature,
                          const py::float_& repeat_penalty) {
  const at::Tensor prompts = checked_prompts(x);
  const int64_t max_length = checked_max_length(self, prompts);
  return extend_rows(self, prompts, max_length,
                     [&](const at::Tensor& logits, const at::Tensor& rows) {
                       const at::Tensor adjusted = penalised(self, logits, rows, repeat_penalty);
                       py::gil_scoped_release no_gil;
                       // Ties go to the lowest id, the first maximum.
                       return most_likely(scale_by_temperature(adjusted, temperature));
                     });
}

py::tuple generate_sample(const py::object& self, const py::object& x,
                          const py::float_& temperature, const py::int_& top_k,
                          const py::float_& top_p) {
  const at::Tensor prompts = checked_prompts(x);
  const int64_t max_length = checked_max_length(self, prompts);
  if (static_cast<double>(temperature) <= 0) {
    raise(PyExc_ValueError, "temperature must be > 0");
  }
  if (saturated_index(top_k) < 0) {
    raise(PyExc_ValueError, "top_k must be >= 0");
  }
  const double nucleus = top_p;
  if (nucleus <= 0 || nucleus > 1.0) {
    raise(PyExc_ValueError, "top_p must be > 0 and <= 1.0");
  }
  return extend_rows(
      self, prompts, max_length, [&](const at::Tensor& logits, const at::Tensor&) {
        const at::Tensor filtered =
            tensor_of(call_method(self, kFilterLogits, py::cast(logits), temperature, top_k, top_p),
                      "self._filter_logits(...)");
        py::gil_scoped_release no_gil;
        const at::Tensor log_probs = at::log_softmax(filtered, -1);
        // One draw per row from PyTorch's global generator.
        const at::Tensor tokens = at::multinomial(log_probs.exp(), 1);
        return std::make_tuple(log_probs.gather(-1, tokens).squeeze(-1), tokens.squeeze(-1));
      });
}

py::tuple generate_beam(const py::object& self, const py::object& x, const py::int_& beam_width_arg,
                        double temperature, const py::float_& repeat_penalty) {
  const at::Tensor prompts = checked_prompts(x);
  if (saturated_index(beam_width_arg) < 1) {
    raise(PyExc_ValueError, "beam_width must be >= 1");
  }
  const int64_t max_length = checked_max_length(self, prompts);
  // Past the checks a width must fit the tensors that hold the beams.
  const int64_t beam_width = args::int64_of(beam_width_arg, "beam_width");
  const py::object tokenizer = attr(self, kTokenizer);
  const int64_t vocab = args::to_index(attr(tokenizer, kNumClasses), kNumClasses.text());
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
    const at::Tensor logits = penalised(
        self, score(self, sequences.view({batch * beam_width, length})).view({batch, beam_width, vocab}),
        sequences, repeat_penalty);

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

// Returns the caller's `logits` tensor, changed in place unless the penalty is 1.
at::Tensor apply_repeat_penalty(const py::object& /*self*/, const at::Tensor& logits,
                                const at::Tensor& sequences, double penalty) {
  if (penalty == 1.0) {
    return logits;
  }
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
  return logits;
}

at::Tensor filter_logits_method(const py::object& /*self*/, const at::Tensor& logits,
                                double temperature, const py::int_& top_k, double top_p) {
  const int64_t top_k_value = saturated_index(top_k);
  py::gil_scoped_release no_gil;
  return filter_logits(logits, temperature, top_k_value, top_p);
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
                    const py::object& tokenizer, const py::int_& max_length,
                    const py::str& device) {
  set_attr(self, kScoreFn, score_fn);
  set_attr(self, kTokenizer, tokenizer);
  set_attr(self, kMaxLength, max_length);
  set_attr(self, kDevice, device);
}

void define_sequence_generator(py::module_& m, const std::string& default_device) {
  define_class(
      m, "SequenceGenerator", reinterpret_cast<PyObject*>(&PyBaseObject_Type),
      kSequenceGeneratorDoc,
      {
          method("__init__(self, score_fn: Callable[[torch.Tensor], torch.Tensor], "
                 "tokenizer: LexaTokenizer, max_length: int, device: str = '" +
                     default_device + "')",
                 &init_generator),
          method("generate_greedy(self, x, temperature: float = 1.0, "
                 "repeat_penalty: float = 1.0) -> Tuple[torch.Tensor, torch.Tensor]",
                 &generate_greedy, kGreedyDoc),
          method("generate_beam(self, x, beam_width: int, temperature: float = 1.0, "
                 "repeat_penalty: float = 1.0) -> Tuple[torch.Tensor, torch.Tensor]",
                 &generate_beam, kBeamDoc),
          method("generate_sample(self, x, temperature: float = 1.0, top_k: int = 0, "
                 "top_p: float = 1.0) -> Tuple[torch.Tensor, torch.Tensor]",
                 &generate_sample, kSampleDoc),
          static_method("post_process_sequence(seq: Tensor, tokenizer: LexaTokenizer) "
                        "-> torch.Tensor | List[torch.Tensor]",
                        &post_process_sequence, kPostProcessDoc),
          method("_apply_repeat_penalty(self, logits: Tensor, sequences: Tensor, "
                 "penalty: float = 1.0) -> Tensor",
                 &apply_repeat_penalty,
                 "Penalises, in place, the logits of the ids each row's sequence holds."),
          method("_filter_logits(self, logits: Tensor, temperature: float = 1.0, top_k: int = 0, "
                 "top_p: float = 1.0) -> Tensor",
                 &filter_logits_method,
                 "New logits after temperature, top-k and top-p filtering."),
      });
}

}  // namespace
}  // namespace vornic::decoding

VORNIC_MODULE(token_search, m) {
  namespace py = pybind11;
  m.doc() = "Sequence generation: greedy, beam and sampling search.";
  const py::handle torch = vornic::kTorch.module();
  m.attr("torch") = torch;
  m.attr("nn") = vornic::kTorchNn.module();
  vornic::import_from(m, "typing", {"Callable", "List", "Optional", "Tuple"});
  // Fixed once, at import: later changes of GPU availability do not move it.
  const bool has_gpu = vornic::args::to_bool(vornic::call_method(
      vornic::attr(torch, vornic::decoding::kCuda), vornic::decoding::kIsAvailable));
  vornic::decoding::define_sequence_generator(m, has_gpu ? "cuda" : "cpu");
}
