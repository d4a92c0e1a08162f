// NumPy as the data modules call it: the module, imported once, and the names
// and keyword sets that the feature and transcript readers share.
#pragma once

#include "common/python_api.h"

namespace vornic::data {

inline const ModuleRef kNumpy{"numpy"};
inline const Name kLoad{"load"};
inline const Name kEmpty{"empty"};
inline const Name kShape{"shape"};
inline const Name kDtype{"dtype"};
inline const Name kAllowPickle{"allow_pickle"};
inline const Keywords kDtypeKeywords{kDtype};
inline const Keywords kAllowPickleKeywords{kAllowPickle};

}  // namespace vornic::data
