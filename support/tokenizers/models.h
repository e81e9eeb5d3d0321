#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevon::tokenizers {

using TokenId = std::int32_t;

// The vocabulary model of a tokenizer: turns one pre-token into ids.
// Thread safety: immutable after construction.
class Model {
public:
    virtual ~Model() = default;
    virtual void tokenize(std::string_view word, std::vector<TokenId>& out) const = 0;
    virtual std::optional<TokenId> tokenToId(std::string_view token) const = 0;
    virtual const std::string* idToToken(TokenId id) const = 0;
    virtual std::size_t vocabSize() const = 0;
    // The model's own unknown token ("unk_token"), empty when it has none.
    virtual std::string_view unknownToken() const { return {}; }
};

// Builds the model described by the "model" object of a tokenizer.json; throws TokenizerError.
std::unique_ptr<Model> makeModel(const nlohmann::json& definition);

}  // namespace brevon::tokenizers
