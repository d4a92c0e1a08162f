// Interned names of the training spine's per-batch and per-step calls.
//
// These lookups run for every batch or every optimizer step, so each name is
// a Python string made once; names used once per epoch or per run are written
// plainly where they are used.
#pragma once

#include "common/python_api.h"

namespace vornic::trainers::spine::names {

// Trainer attributes read for every batch, decoding step or optimizer step.
inline const Name kModel{"model"};
inline const Name kDevice{"device"};
inline const Name kOptimizer{"optimizer"};
inline const Name kScheduler{"scheduler"};
inline const Name kScaler{"scaler"};
inline const Name kConfig{"config"};

// Calls of every batch, decoding step and optimizer step.
inline const Name kTo{"to"};
inline const Name kScore{"score"};
inline const Name kDecode{"decode"};
inline const Name kScale{"scale"};
inline const Name kBackward{"backward"};
inline const Name kStep{"step"};
inline const Name kUpdate{"update"};
inline const Name kZeroGrad{"zero_grad"};
inline const Name kSetPostfix{"set_postfix"};
inline const Name kEmptyCache{"empty_cache"};

// Libraries and classes reached from those calls.
inline const Name kReduceLROnPlateau{"ReduceLROnPlateau"};
inline const ModuleRef kLrSchedulers{"torch.optim.lr_scheduler"};
inline const ModuleRef kTorchCuda{"torch.cuda"};

}  // namespace vornic::trainers::spine::names
