#pragma once

#include <string>

namespace brevon::text {

// The text as one word of a POSIX shell command line: in single quotes, each "'" written as '\''. Safe to paste
// whatever the text holds ("$(...)", backquotes, double quotes, line feeds).
std::string shellQuoted(const std::string& text);

}  // namespace brevon::text
