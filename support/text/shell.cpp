/*
 * Wraps text in single quotes for a POSIX shell, in one pass over its bytes.
 */
#include "support/text/shell.h"

namespace brevon::text {

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace brevon::text
