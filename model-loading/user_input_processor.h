#pragma once

// The tokenizer and input-processor types that a loaded model travels with.

#include <memory>

#include "support/async/task.h"
#include "support/tokenizers/tokenizer.h"

namespace brevon::runtime {
struct LMInput;
struct UserInput;
}  // namespace brevon::runtime

namespace brevon::loading {

// A tokenizer is shared, immutable and usable by several holders at once.
using Tokenizer = std::shared_ptr<const tokenizers::Tokenizer>;

// Turns one user request into model input.
class UserInputProcessor {
public:
    virtual ~UserInputProcessor() = default;
    // The input is consumed; may throw.
    virtual async::Task<runtime::LMInput> prepare(runtime::UserInput&& input) const = 0;
};

}  // namespace brevon::loading
