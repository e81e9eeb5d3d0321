#pragma once

#include <stdexcept>
#include <string>

#include "support/error.h"

namespace brevon::tokenizers {

// Failures of the tokenizer library. The message names the file or value at fault.
class TokenizerError : public Error {
public:
    enum class Kind {
        missingFile,          // a required tokenizer file is absent or unreadable
        invalidTokenizer,     // a tokenizer file is malformed or names an unknown component
        missingChatTemplate,  // the tokenizer has no chat template
        templateError,        // the chat template failed to parse or render
    };

    TokenizerError(Kind kind, const std::string& message) : Error(errorKindOf(kind), message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    static ErrorKind errorKindOf(Kind kind) {
        switch (kind) {
            case Kind::missingFile:
                return ErrorKind::notFound;
            case Kind::invalidTokenizer:
                return ErrorKind::corruptData;
            case Kind::missingChatTemplate:
            case Kind::templateError:
                return ErrorKind::invalidInput;
        }
        return ErrorKind::invalidInput;
    }
    Kind kind_;
};

}  // namespace brevon::tokenizers
