/*
 * Runs the updater's HTTP transfers through libcurl, one into memory and one into an open file
 * descriptor. Both take a fresh handle, apply the shared options, then block in curl_easy_perform
 * while a write callback receives the body in chunks. The callbacks cannot throw through libcurl,
 * so they record the cause in a sink and return a short count to stop the transfer. The sink is
 * therefore examined before the result code, which would only say that writing failed.
 */
#include "BrevonEval/updates/internal/transfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "support/files/files.h"

namespace brevon::updates::internal {

namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

constexpr long kFeedTimeoutMilliseconds = 15'000;
constexpr long kMaxRedirects = 5;
constexpr long kPackageConnectTimeoutSeconds = 30;
// A package transfer slower than 1 KiB/s for a whole minute is given up.
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr long kLowSpeedSeconds = 60;

CurlHandle newHandle() {
    // libcurl's global set-up has to precede the first handle, and call_once makes concurrent
    // first callers wait until it is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CurlHandle handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) throw TransferError("cannot start an HTTP transfer");
    return handle;
}

// Adds the extra authorities to the store that libcurl has already filled with the system's.
CURLcode addExtraAuthorities(CURL*, void* sslContext, void* path) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    const auto* file = static_cast<const std::string*>(path);
    // Returning an error fails the connection, so an extra file that cannot be loaded ends the
    // transfer instead of being passed over.
    if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// libcurl is given pointers into this object, so it must stay at one address while the transfer
// runs.
struct Common {
    char errorText[CURL_ERROR_SIZE] = {};
    std::string caFile;
};

void setCommon(CURL* curl, Common& common, const TransferTrust& trust, const char* protocols) {
    // Keeps libcurl from using signals for its time-outs, which matters in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, common.errorText);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects get the same list as the first request, so an https-only download cannot be sent
    // on to plain http.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to name the host being contacted.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust.extraCAFile) {
        // Copied into `common` because the callback reads the path later, during the transfer.
        common.caFile = trust.extraCAFile->string();
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, addExtraAuthorities);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &common.caFile);
    }
}

std::string describe(CURLcode code, const Common& common) {
    // The error buffer holds the more specific text but can be empty, in which case libcurl's
    // general wording for the code is used.
    std::string text = common.errorText[0] != '\0' ? common.errorText : curl_easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

struct FeedSink {
    std::string body;
    bool overLimit = false;
};

std::size_t writeFeed(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<FeedSink*>(user);
    const std::size_t bytes = size * count;
    // A chunk that would cross the limit is dropped whole: a body of exactly 8388608 bytes passes
    // and one more byte stops the transfer.
    if (sink->body.size() + bytes > kFeedBodyLimit) {
        sink->overLimit = true;
        return 0;
    }
    sink->body.append(data, bytes);
    return bytes;
}

struct FileSink {
    int fd;
    std::uint64_t limit;
    std::uint64_t written = 0;
    bool overLimit = false;
    int writeError = 0;
};

std::size_t writeFile(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    const std::size_t bytes = size * count;
    // `written` never exceeds `limit`, so the subtraction cannot wrap, whereas adding could. With
    // a limit of 100 and 90 written, a chunk of 10 passes and one of 11 is refused.
    if (bytes > sink->limit - sink->written) {
        sink->overLimit = true;
        return 0;
    }
    std::size_t done = 0;
    while (done < bytes) {
        // write() may accept only part of the data, so the loop goes on from `done`; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(sink->fd, data + done, bytes - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            sink->writeError = errno;
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    sink->written += bytes;
    return bytes;
}

}  // namespace

std::string fetchFeed(const std::string& url, const std::string& userAgent, const TransferTrust& trust) {
    CurlHandle curl = newHandle();
    Common common;
    FeedSink sink;
    setCommon(curl.get(), common, trust, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kFeedTimeoutMilliseconds);
    // This lets libcurl refuse early when the server announces a larger size; writeFeed catches
    // bodies that come without one.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kFeedBodyLimit));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, writeFeed);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(curl.get());
    if (sink.overLimit || code == CURLE_FILESIZE_EXCEEDED) throw SizeLimitError(kFeedBodyLimit);
    if (code != CURLE_OK) throw TransferError(describe(code, common));
    // A member of a local is not moved by a plain return, so the move avoids copying the body.
    return std::move(sink.body);
}

// Writes from the descriptor's current position and leaves it open for the caller. `path` serves
// only to name the file in an error.
void downloadToFile(const std::string& url, int fd, const std::filesystem::path& path, std::uint64_t limit,
                    const TransferTrust& trust) {
    CurlHandle curl = newHandle();
    Common common;
    FileSink sink{fd, limit};
    setCommon(curl.get(), common, trust, "https");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kPackageConnectTimeoutSeconds);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    // 0 would mean "no limit" to libcurl; the write callback holds every limit anyway.
    if (limit > 0) curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, writeFile);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(curl.get());
    // A limit of 0 accepts an empty body, while a first byte ends here through the callback's
    // flag.
    if (sink.overLimit || code == CURLE_FILESIZE_EXCEEDED) throw SizeLimitError(limit);
    if (sink.writeError != 0) throw files::FileError("write", path, sink.writeError);
    if (code != CURLE_OK) throw TransferError(describe(code, common));
}

}  // namespace brevon::updates::internal
