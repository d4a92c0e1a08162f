// vornic.trainers.recog_coach: the speech-recognition trainers.
//
// ASRTrainer trains the encoder-decoder recognizer with a joint cross-entropy
// and CTC loss, recognises speech (greedy or beam search, optionally fused
// with a language model), validates on error rates and evaluates over several
// decoding settings.  ProgressiveTrainer derives from it and trains in stages
// on chosen layers and data subsets before a full phase.
//
// The classes are built on BaseTrainer of coach_core, imported at
// initialisation.  The epoch loop, the training pass and the loop over
// evaluation settings are the spine both trainers share (spine/); each method
// lives in a private header of recog_coach/ (speech_epochs.h, speech_loop.h,
// recognition.h, speech_evaluation.h, progressive_stages.h,
// progressive_driver.h), and every step of a loop is a method looked up on
// the trainer, so subclasses in Python or C++ override any of them.
#include "common/class_body.h"
#include "common/imports.h"
#include "common/module.h"
#include "vornic/trainers/recog_coach/progressive_driver.h"
#include "vornic/trainers/recog_coach/progressive_stages.h"
#include "vornic/trainers/recog_coach/recog_support.h"
#include "vornic/trainers/recog_coach/recognition.h"
#include "vornic/trainers/recog_coach/speech_epochs.h"
#include "vornic/trainers/recog_coach/speech_evaluation.h"
#include "vornic/trainers/recog_coach/speech_loop.h"

namespace vornic::trainers::recog_coach {
namespace {

// Docstring handed to define_class for ASRTrainer. It describes the loss and the checkpoint rule
// that init_asr_trainer and the private headers carry out, so a change to `ctc_weight` handling or
// to the CTC blank there should be mirrored here.
constexpr const char* kAsrTrainerDoc =
    R"doc(Trainer of the speech recognizer (EncoderDecoderTransformer).

Trains with the cross-entropy of the decoder plus, when `ctc_weight` in the
`loss` section is above 0, `ctc_weight` times the CTC loss of the encoder's
CTC head; validates by greedy recognition of the first five validation
batches, reporting the mean edit distance, WER and CER (in percent); keeps the
best checkpoint by CER; and evaluates with greedy search and beam searches of
width 10 and 20.

Args:
    model: the EncoderDecoderTransformer to train; moved to `device`.
    tokenizer: the LexaTokenizer; its `pad_id` is the ignored target of the
        cross-entropy and the blank of the CTC loss.
    config: the experiment configuration; reads `loss` (`label_smoothing`,
        `ctc_weight`, both optional), `training` and `data`.
    run_name: name of the run directory under "expts".
    config_file: path of the configuration file, copied into the run.
    device: "cuda", "cpu", ...; None picks "cuda" when a GPU is available.)doc";

// Docstring of ProgressiveTrainer. The call order it gives matters: `train` first runs
// transition_to_full_training, which restores every layer, before ASRTrainer's epoch loop. Calling
// `train` before `progressive_train` therefore gives a plain full run with no stages.
constexpr const char* kProgressiveDoc =
    R"doc(Speech trainer that trains in stages before a full phase.

Each stage (a mapping with `name`, `epochs`, `encoder_active_layers`,
`decoder_active_layers`, optional `encoder_freeze` / `decoder_freeze`,
`dropout`, `label_smoothing` and `data_subset`) runs only the chosen layers,
in the chosen order, with some of them frozen, on a random fraction of the
training data.  `train` then restores every layer and trains the whole model.

Typical use: build the trainer, assign the optimizer and scheduler made by
`step_rule` and `create_scheduler`, call `progressive_train` with the stages,
then `train` for the full phase, then `evaluate`.

A checkpoint written during a stage holds only that stage's active layers.)doc";

// Per-method docstrings follow, each handed as the third argument of method() in the two define
// functions below. The behaviour they describe lives in the recog_coach/ headers.
constexpr const char* kTrainEpochDoc =
    "One pass over the training loader: joint loss under float16 autocast,\n"
    "backward through the gradient scaler, an optimizer step every\n"
    "`gradient_accumulation_steps` batches.  Returns the token-weighted losses\n"
    "and perplexities, and the attention maps of the last batch.";
constexpr const char* kValidateEpochDoc =
    "Recognises the first five batches greedily and returns their error rates\n"
    "with the result records.";
constexpr const char* kTrainDoc =
    "Runs `epochs` epochs from `current_epoch` on, keeping the best checkpoint\n"
    "by validation CER.";
constexpr const char* kEvaluateDoc =
    "Decodes the loader with greedy search, beam 10 and beam 20; returns a\n"
    "table of transcriptions (`id`, `transcription`) per setting.";
constexpr const char* kRecognizeDoc =
    "Decodes the utterances of the loader (the first five batches greedily\n"
    "when no configuration is given) and returns one record per utterance\n"
    "with `target` (when the batch has transcripts), `generated` and `score`.";
constexpr const char* kConfigsDoc =
    "The decoding settings of evaluation: greedy, beam_10 and beam_20.";
constexpr const char* kMetricsDoc =
    "Mean edit distance, word error rate and character error rate (in\n"
    "percent) of the hypotheses against the references.";
constexpr const char* kConfigureStageDoc =
    "Applies one stage: active and frozen layers, input dropout, label\n"
    "smoothing; prints the stage report.";
constexpr const char* kProgressiveTrainDoc =
    "Trains each stage in turn on a random subset of the training data.";
constexpr const char* kTransitionDoc =
    "Restores every layer, unfreezes every parameter and clears the best value.";
constexpr const char* kFullTrainDoc = "Full training after the stages (or without them).";
constexpr const char* kSubsetDoc =
    "A shuffling loader over a random `subset_fraction` of the loader's dataset.";

// Binds every dependency as an attribute of the module itself. The global() lookups inside the
// methods, such as "BaseTrainer", "nn", "ASRTrainer" and "Subset", then resolve at call time, and
// patching a module attribute is seen. This must run before define_asr_trainer, which takes its
// base class from m.attr("BaseTrainer").
void import_dependencies(py::module_& m) {
  import_from(m, "vornic.trainers.coach_core", {"BaseTrainer"});
  import_from(m, "typing", {"Dict", "Any", "Optional", "List", "Tuple", "Union"});
  // `nn` is read back by init_asr_trainer through global("nn") to build the CTC loss.
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  import_from(m, "tqdm", {"tqdm"});
  m.attr("F") = py::module_::import("torch.nn.functional");
  import_from(m, "vornic.decoding.token_search", {"SequenceGenerator"});
  import_from(m, "vornic.utils", {"step_rule", "create_scheduler"});
  import_from(m, "vornic.model", {"DecoderOnlyTransformer"});
  m.attr("aF") = py::module_::import("torchaudio.functional");
  m.attr("json") = py::module_::import("json");
  m.attr("tmt") = py::module_::import("torchmetrics.text");
  // `Subset` is what get_subset_dataloader wraps a stage's random index tensor in.
  import_from(m, "torch.utils.data", {"Subset"});
  m.attr("pd") = py::module_::import("pandas");
}

// ASRTrainer.__init__: the base construction, then the speech criteria.
void init_asr_trainer(py::object self, py::object model, py::object tokenizer, py::object config,
                      py::object run_name, py::object config_file, py::object device) {
  // The base construction runs first, because the criteria below read `config` and `tokenizer`
  // back from self rather than from the arguments.
  global("BaseTrainer").attr("__init__")(self, model, tokenizer, config, run_name, config_file,
                                         device);
  self.attr("ce_criterion") = cross_entropy_criterion(self, configured_label_smoothing(self));
  // The attribute exists as None even when CTC is off. Code that reads `ctc_criterion` therefore
  // finds it either way.
  self.attr("ctc_criterion") = py::none();
  // A `loss` section without `ctc_weight` yields 0.0 through the mapping's get. The whole `loss`
  // section must still be present, or the subscript raises.
  self.attr("ctc_weight") = self.attr("config")["loss"].attr("get")("ctc_weight", 0.0);
  if (training::ctc_enabled(self)) {
    // The tokenizer's pad_id doubles as the CTC blank, as the class docstring states. With
    // zero_infinity=True, PyTorch turns an infinite loss into 0 and drops its gradients instead of
    // poisoning the step. An infinite loss comes from an utterance whose target cannot be aligned,
    // for example one longer than the encoder output.
    self.attr("ctc_criterion") =
        global("nn").attr("CTCLoss")(py::arg("blank") = self.attr("tokenizer").attr("pad_id"),
                                     py::arg("zero_infinity") = true);
  }
}

// Both classes register their constructor under this one signature, where `device` defaults to
// None. ProgressiveTrainer's init_progressive forwards the same six arguments to
// ASRTrainer.__init__.
constexpr const char* kInitDeclaration =
    "__init__(self, model, tokenizer, config, run_name, config_file, device=None)";

// Registers ASRTrainer with BaseTrainer as its base. Every method is reached as an attribute of
// the class, so a Python or C++ subclass can replace any of them.
void define_asr_trainer(py::module_& m) {
  define_class(
      m, "ASRTrainer", m.attr("BaseTrainer"), kAsrTrainerDoc,
      {
          method(kInitDeclaration, &init_asr_trainer),
          method("_train_epoch(self, dataloader)", &train_epoch, kTrainEpochDoc),
          method("_validate_epoch(self, dataloader)", &validate_epoch, kValidateEpochDoc),
          method("train(self, train_dataloader, val_dataloader, epochs: int)", &train, kTrainDoc),
          method("evaluate(self, dataloader, max_length: Optional[int] = None) -> "
                 "Dict[str, pd.DataFrame]",
                 &evaluate, kEvaluateDoc),
          method("recognize(self, dataloader, recognition_config: Optional[Dict[str, Any]] = None, "
                 "config_name: Optional[str] = None, max_length: Optional[int] = None) -> "
                 "List[Dict[str, Any]]",
                 &recognize, kRecognizeDoc),
          method("_get_evaluation_recognition_configs(self, lm_model: "
                 "Optional[DecoderOnlyTransformer] = None, lm_weight: float = 0.0) -> "
                 "Dict[str, Dict[str, Any]]",
                 &evaluation_recognition_configs, kConfigsDoc, FloatArguments::kNumbersOnly),
          method("_calculate_asr_metrics(self, references: Union[str, List[str]], "
                 "hypotheses: Union[str, List[str]]) -> Dict[str, float]",
                 &calculate_asr_metrics, kMetricsDoc),
      });
}

// Registers ProgressiveTrainer on top of ASRTrainer, so define_asr_trainer must already have put
// ASRTrainer on the module. Its `train` overrides the base one. For that reason run_speech_loop
// calls ASRTrainer.train explicitly, so that stages and the full phase do not recurse into this
// override.
void define_progressive_trainer(py::module_& m) {
  define_class(
      m, "ProgressiveTrainer", m.attr("ASRTrainer"), kProgressiveDoc,
      {
          method(kInitDeclaration, &init_progressive),
          method("configure_stage(self, stage_config)", &configure_stage, kConfigureStageDoc),
          method("progressive_train(self, train_dataloader, val_dataloader, "
                 "stages: List[Dict[str, Any]])",
                 &progressive_train, kProgressiveTrainDoc),
          method("transition_to_full_training(self)", &transition_to_full_training, kTransitionDoc),
          method("train(self, train_dataloader, val_dataloader, epochs)", &progressive_full_train,
                 kFullTrainDoc),
          method("get_subset_dataloader(self, dataloader, subset_fraction)", &get_subset_dataloader,
                 kSubsetDoc),
      });
}

}  // namespace
}  // namespace vornic::trainers::recog_coach

// Module initialisation. The three calls below are ordered: the imports provide BaseTrainer,
// ASRTrainer is built on it, and ProgressiveTrainer is built on ASRTrainer.
VORNIC_MODULE(recog_coach, m) {
  namespace recog_coach = vornic::trainers::recog_coach;
  m.doc() = "The speech-recognition trainers: ASRTrainer and ProgressiveTrainer.";
  recog_coach::import_dependencies(m);
  recog_coach::define_asr_trainer(m);
  recog_coach::define_progressive_trainer(m);
}
