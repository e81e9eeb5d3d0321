#pragma once

#include <stdexcept>
#include <string>

namespace brevon::tokenizers {

// Failures of the tokenizer library. The message names the file or value at fault.
class TokenizerError : public std::runtime_error {
public:
    enum class Kind {
        missingFile,          // a required tokenizer file is absent or unreadable
        invalidTokenizer,     // a tokenizer file is malformed or names an unknown component
        missingChatTemplate,  // the tokenizer has no chat template
        templateError,        // the chat template failed to parse or render
    };

    TokenizerError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace brevon::tokenizers
