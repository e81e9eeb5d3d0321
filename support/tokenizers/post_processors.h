#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/tokenizers/models.h"

namespace brevon::tokenizers {

// Ids of an encoding with the segment ("type") id of each.
struct Encoding {
    std::vector<TokenId> ids;
    std::vector<std::uint32_t> typeIds;
};

// A post-processor ("post_processor" of a tokenizer.json): adds the special tokens around one sequence or
// a pair. Immutable after construction.
class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    // `second` is null for a single sequence.
    virtual Encoding process(Encoding first, const Encoding* second) const = 0;
    // True for processors that change nothing (byte-level offset trimming).
    virtual bool passesThrough() const { return false; }
};

// Builds the post-processor a tokenizer.json describes; null for JSON null. Throws TokenizerError.
std::unique_ptr<PostProcessor> makePostProcessor(const nlohmann::json& definition);

// The plain joining of one or two sequences, as without a post-processor or special tokens.
Encoding joinEncodings(Encoding first, const Encoding* second);

}  // namespace brevon::tokenizers
