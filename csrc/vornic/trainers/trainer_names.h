// Interned names that both trainer modules look up: the attributes and methods
// every trainer has, and the members of models, tokenizers and loaders that
// both trainers' epochs reach.  Each module's own `names` namespace brings
// these in with a using-directive and adds what only that trainer needs.
#pragma once

#include "common/python_api.h"

namespace vornic::trainers::trainer_names {

// Trainer attributes.
inline const Name kModel{"model"};
inline const Name kTokenizer{"tokenizer"};
inline const Name kDevice{"device"};
inline const Name kCurrentEpoch{"current_epoch"};
inline const Name kBestMetric{"best_metric"};

// Trainer methods.
inline const Name kTrainEpoch{"_train_epoch"};
inline const Name kValidateEpoch{"_validate_epoch"};
inline const Name kLogMetrics{"_log_metrics"};
inline const Name kSaveAttentionPlot{"_save_attention_plot"};
inline const Name kSaveGeneratedText{"_save_generated_text"};
inline const Name kSaveCheckpoint{"save_checkpoint"};

// Members of models, tensors, tokenizers and loaders.
inline const Name kTrain{"train"};
inline const Name kEval{"eval"};
inline const Name kTo{"to"};
inline const Name kScore{"score"};
inline const Name kDataset{"dataset"};
inline const Name kGetAvgCharsPerToken{"get_avg_chars_per_token"};
inline const Name kPadId{"pad_id"};
inline const Name kDecode{"decode"};

// What a training epoch calls: autocast, the gradient scaler, progress bars.
inline const Name kAutocast{"autocast"};
inline const Name kDtype{"dtype"};
inline const Name kFloat16{"float16"};
inline const Name kScale{"scale"};
inline const Name kBackward{"backward"};
inline const Name kSetPostfix{"set_postfix"};
inline const Name kClose{"close"};

}  // namespace vornic::trainers::trainer_names
