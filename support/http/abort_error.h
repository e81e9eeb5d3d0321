#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brevon::http {

// An error that ends a request with an HTTP status: the layer raises them itself (no route for a path, a body
// that cannot be decoded) and handlers may throw them. `reason` is the client-facing text.
class AbortError : public std::runtime_error {
public:
    using HeaderList = std::vector<std::pair<std::string, std::string>>;

    AbortError(int status, std::string reason, HeaderList headers = {});

    int status() const noexcept { return status_; }
    const std::string& reason() const noexcept { return reason_; }
    const HeaderList& headers() const noexcept { return headers_; }

private:
    int status_;
    std::string reason_;
    HeaderList headers_;
};

// The standard reason phrase of a status code ("Not Found"), or "Unknown" for codes without one.
const char* reasonPhrase(int status) noexcept;

}  // namespace brevon::http
