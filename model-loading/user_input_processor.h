#pragma once

// The tokenizer and input-processor types that a loaded model travels with (those of generation).

#include <memory>

#include "model-runtime/generation/tokenizer.h"
#include "model-runtime/generation/user_input.h"

namespace brevon::loading {

// A tokenizer is shared, immutable and usable by several holders at once.
using Tokenizer = std::shared_ptr<const generation::Tokenizer>;
using UserInputProcessor = generation::UserInputProcessor;
using generation::UserInput;

}  // namespace brevon::loading
