#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace brevon::tokenizers {

// A pre-tokenizer ("pre_tokenizer" of a tokenizer.json): splits text pieces into smaller pieces (words)
// and may rewrite them. Immutable after construction.
class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    // `atStart` tells whether pieces[0] begins the whole input (for prefix schemes that act only there).
    virtual void preTokenize(std::vector<std::string>& pieces, bool atStart) const = 0;
};

// Builds the pre-tokenizer a tokenizer.json describes; null for JSON null. Throws TokenizerError.
std::unique_ptr<PreTokenizer> makePreTokenizer(const nlohmann::json& definition);

}  // namespace brevon::tokenizers
