#pragma once

// The updater's two HTTP transfers, on libcurl, run on the calling thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace brevon::updates::internal {

// A transfer that did not complete; the message is libcurl's description of why.
class TransferError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A body that grew past its limit; the transfer was stopped there.
class SizeLimitError : public std::runtime_error {
public:
    explicit SizeLimitError(std::uint64_t limit)
        : std::runtime_error("larger than " + std::to_string(limit) + " bytes"), limit_(limit) {}
    std::uint64_t limit() const { return limit_; }

private:
    std::uint64_t limit_;
};

struct TransferTrust {
    // Extra certificate authorities (PEM) trusted besides the system's.
    std::optional<std::filesystem::path> extraCAFile;
};

inline constexpr std::uint64_t kFeedBodyLimit = 8u * 1024 * 1024;

// GET over http or https (redirects too, at most 5), `User-Agent` set, 15 seconds in all. The body whatever
// the status. Throws TransferError, or SizeLimitError beyond kFeedBodyLimit.
std::string fetchFeed(const std::string& url, const std::string& userAgent, const TransferTrust& trust);

// GET over https only (redirects too, at most 5) with checked certificates, writing the body to `fd`. A
// connect time-out and a low-speed abort bound it instead of a total time. Throws TransferError,
// SizeLimitError when the body exceeds `limit` (nothing past it is written), or files::FileError when
// writing fails.
void downloadToFile(const std::string& url, int fd, const std::filesystem::path& path, std::uint64_t limit,
                    const TransferTrust& trust);

}  // namespace brevon::updates::internal
