#pragma once

#include <string_view>

// The two text rules applied to reranked candidates before the final selection.
namespace brevon::retrieval {

// Whether a chunk's opening looks like a reference list, a note or a web citation rather than prose: an
// author-year reference or a numbered note in the first 80 characters, a citation marker or an access date in
// the first 200, two web addresses in the first 300, two parenthesised years in the first 400 (after trimming).
bool isBibliography(std::string_view text);

// The score multiplier of a collection, by exact, case-sensitive match of the chunk's `source`; 1 for any
// other value.
float sourceWeight(std::string_view source);

}  // namespace brevon::retrieval
