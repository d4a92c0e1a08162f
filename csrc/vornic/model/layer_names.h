// Names the layers and models share, interned once: the sub-module attributes
// (they are the state-dict prefixes), the keywords the layers are called with,
// and the torch.nn classes several of them build.
#pragma once

#include "common/python_api.h"

namespace vornic::model {

inline const Name kSelfAttn{"self_attn"};
inline const Name kCrossAttn{"cross_attn"};
inline const Name kFfn{"ffn"};
inline const Name kNorm{"norm"};
inline const Name kDropout{"dropout"};
inline const Name kKeyPaddingMask{"key_padding_mask"};
inline const Name kAttnMask{"attn_mask"};
inline const Name kBatchFirst{"batch_first"};

// layer(x, key_padding_mask=...) and layer(x, key_padding_mask=..., attn_mask=...).
inline const Keywords kPaddingMaskKeywords{kKeyPaddingMask};
inline const Keywords kMaskKeywords{kKeyPaddingMask, kAttnMask};

inline const Name kLinear{"Linear"};
inline const Name kLayerNorm{"LayerNorm"};
inline const Name kDropoutModule{"Dropout"};
inline const Name kSequential{"Sequential"};
inline const Name kGelu{"GELU"};

inline const Name kSpeechEmbedding{"SpeechEmbedding"};
inline const Name kNumLayers{"num_layers"};
inline const Name kNumel{"numel"};

// The self-tests' torchinfo call: summary(model, input_data=...).
inline const Name kSummary{"summary"};
inline const Name kInputData{"input_data"};
inline const Keywords kInputDataKeyword{kInputData};

}  // namespace vornic::model
