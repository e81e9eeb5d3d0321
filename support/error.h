#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace brevon {

// What went wrong, independent of the layer that noticed it. The HTTP layer answers each kind with one
// status (see http::errorRendering); everything else reads the kind only to decide whether to go on.
enum class ErrorKind {
    invalidInput,  // a request, option, file or value that breaks its format or a rule
    notFound,      // a named thing (a key, a file, a route) that does not exist
    unauthorized,  // missing or wrong credentials
    forbidden,     // valid credentials without the right to do this
    conflict,      // refused because of the current state (already running, already exists)
    unavailable,   // a temporary refusal (busy, not loaded yet); trying again later may succeed
    corruptData,   // stored data that is damaged or inconsistent
    io,            // the operating system refused a read, write or other call
    internal,      // a failure of the system itself (a generator, an encoder)
};

// "invalid input", "not found", ...: the kind in words, for logs and tests.
const char* errorKindName(ErrorKind kind) noexcept;

// The base of every error this system throws. what() is the English description, which names the file or
// value concerned; `code` is an optional machine-readable code in lower snake case ("api_key_not_found").
// Error types with cases of their own derive from it and keep their own case enumeration beside the kind.
class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& description, std::optional<std::string> code = std::nullopt)
        : std::runtime_error(description), kind_(kind), code_(std::move(code)) {}

    ErrorKind errorKind() const noexcept { return kind_; }
    const std::optional<std::string>& code() const noexcept { return code_; }

private:
    ErrorKind kind_;
    std::optional<std::string> code_;
};

}  // namespace brevon
