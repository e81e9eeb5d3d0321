#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "BrevonComposition/retrieval/hit.h"

namespace brevon::retrieval {

// The "Library facts" block that carries retrieved hits to the language model: a fixed preamble, then one
// numbered line per hit with its title, author and a snippet of at most 400 characters (cut at a sentence end
// where one lies in the last 40 %, else at a blank, with "…").
struct RetrievalContext {
    // A line feed and the system-prompt text that explains the block.
    static const std::string_view ragSystemPromptAddendum;

    // The block, or the empty string for no hits; logs one line either way.
    static std::string formatContext(const std::vector<Hit>& hits);

    RetrievalContext() = delete;
};

}  // namespace brevon::retrieval
