#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace brevon::tokenizers {

// A decoder ("decoder" of a tokenizer.json): rewrites the token texts of a decoding, which are then
// joined. Immutable after construction.
class Decoder {
public:
    virtual ~Decoder() = default;
    virtual void decodeChain(std::vector<std::string>& tokens) const = 0;
};

// Builds the decoder a tokenizer.json describes; null for JSON null. Throws TokenizerError.
std::unique_ptr<Decoder> makeDecoder(const nlohmann::json& definition);

// The spacing clean-up of decoded text (" ." to ".", " n't" to "n't" and so on).
std::string cleanUpTokenization(std::string text);

}  // namespace brevon::tokenizers
