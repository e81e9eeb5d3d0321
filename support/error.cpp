/*
 * Maps each error kind to fixed words in static storage, so callers never free the result.
 */
#include "support/error.h"

namespace brevon {

const char* errorKindName(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::invalidInput:
            return "invalid input";
        case ErrorKind::notFound:
            return "not found";
        case ErrorKind::unauthorized:
            return "unauthorized";
        case ErrorKind::forbidden:
            return "forbidden";
        case ErrorKind::conflict:
            return "conflict";
        case ErrorKind::unavailable:
            return "unavailable";
        case ErrorKind::corruptData:
            return "corrupt data";
        case ErrorKind::io:
            return "I/O";
        case ErrorKind::internal:
            return "internal";
    }
    // The switch has no default, so compilers can warn about an unhandled kind; this return serves
    // a value cast from outside the enumeration.
    return "internal";
}

}  // namespace brevon
