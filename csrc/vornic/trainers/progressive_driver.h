// ProgressiveTrainer's driver: the stage loop, the stage's data subset and
// the full phase.
//
// Each stage trains with ASRTrainer's own epoch loop (never an override of
// `train`), on a fresh random subset of the training utterances, validated on
// the whole validation loader; `current_epoch` runs on from stage to stage
// and into the full phase, and the optimizer and scheduler the caller
// assigned serve them all.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

#include "common/args.h"
#include "common/python_api.h"
#include "vornic/trainers/recog_support.h"

namespace vornic::trainers::recog_coach {

namespace py = pybind11;

inline const ModuleRef kTorchData{"torch.utils.data"};
inline const Name kDataLoader{"DataLoader"};
inline const Name kBatchSize{"batch_size"};
inline const Name kShuffle{"shuffle"};
inline const Name kNumWorkers{"num_workers"};
inline const Name kPinMemory{"pin_memory"};
inline const Name kEpochs{"epochs"};
inline const Keywords kLoaderKeywords{kBatchSize, kShuffle, kNumWorkers, names::kCollateFn,
                                      kPinMemory};
inline const Keywords kEpochsKeywords{kEpochs};

// ProgressiveTrainer.get_subset_dataloader(dataloader, subset_fraction): a
// shuffling loader over a random int(n * fraction) of the dataset's items.
// The subset answers text_max_len, feat_max_len and get_avg_chars_per_token
// for the whole partition, as the epochs read them from their loader.
inline py::object get_subset_dataloader(py::object self, py::object dataloader,
                                        py::object subset_fraction) {
  const py::object dataset = attr(dataloader, names::kDataset);
  const py::int_ items(py::len(dataset));
  const int64_t kept =
      args::int64_of(steal(PyNumber_Long((items * subset_fraction).ptr())), "subset size");
  const at::Tensor indices = at::randperm(items.cast<int64_t>(), at::kLong).slice(0, 0, kept);
  const py::object subset = call(global(names::kSubset), dataset, py::cast(indices));
  for (const Name* member :
       {&names::kTextMaxLen, &names::kFeatMaxLen, &names::kGetAvgCharsPerToken}) {
    set_attr(subset, *member, attr(dataset, *member));
  }
  const py::object data = attr(self, names::kConfig)["data"];
  const py::object batch_size = data["batch_size"];
  const py::object num_workers = data["NUM_WORKERS"];
  return call(kTorchData[kDataLoader], kLoaderKeywords, subset, batch_size, py::bool_(true),
              num_workers, attr(dataset, names::kCollateFn), py::bool_(true));
}

// ASRTrainer.train(self, train, val, epochs=epochs): the speech epoch loop,
// whatever `train` a subclass defines.
inline void run_speech_loop(py::handle self, py::handle train_dataloader, py::handle val_dataloader,
                            py::handle epochs) {
  call(attr(global(names::kASRTrainer), names::kTrain), kEpochsKeywords, self,
       train_dataloader, val_dataloader, epochs);
}

// ProgressiveTrainer.progressive_train(train_dataloader, val_dataloader, stages).
inline void progressive_train(py::object self, py::object train_dataloader,
                              py::object val_dataloader, py::list stages) {
  int64_t index = 0;
  for (py::handle stage_config : stages) {
    set_attr(self, names::kCurrentStage, py::int_(index));
    call_method(self, names::kConfigureStage, stage_config);
    const py::object data_subset = stage_config["data_subset"];
    const py::object stage_loader =
        call_method(self, names::kGetSubsetDataloader, train_dataloader, data_subset);
    const py::object epochs = stage_config["epochs"];
    run_speech_loop(self, stage_loader, val_dataloader, epochs);
    ++index;
  }
}

// ProgressiveTrainer.train(train_dataloader, val_dataloader, epochs): the
// transition, then the full phase.
inline void progressive_full_train(py::object self, py::object train_dataloader,
                                   py::object val_dataloader, py::object epochs) {
  call_method(self, names::kTransitionToFullTraining);
  run_speech_loop(self, train_dataloader, val_dataloader, epochs);
}

// ProgressiveTrainer.__init__: ASRTrainer's construction, then the kept
// lists of every layer.
inline void init_progressive(py::object self, py::object model, py::object tokenizer,
                             py::object config, py::object run_name, py::object config_file,
                             py::object device) {
  call(attr(global(names::kASRTrainer), names::kInit), self, model, tokenizer, config, run_name,
       config_file, device);
  set_attr(self, names::kCurrentStage, py::int_(0));
  const py::object trained = attr(self, names::kModel);
  set_attr(self, names::kAllContextBlocks, py::list(attr(trained, names::kEncLayers)));
  set_attr(self, names::kAllCausalBlocks, py::list(attr(trained, names::kDecLayers)));
}

}  // namespace vornic::trainers::recog_coach
