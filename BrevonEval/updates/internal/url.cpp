/*
 * Reads text as an absolute URL with libcurl's parser and hands back its scheme and path.
 */
#include "BrevonEval/updates/internal/url.h"

#include <curl/curl.h>

#include <memory>

namespace brevon::updates::internal {

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// libcurl allocates the text, so it is copied and then released with curl_free.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
}

}  // namespace

std::optional<ParsedURL> parseURL(std::string_view text) {
    UrlHandle url(curl_url(), &curl_url_cleanup);
    if (!url) return std::nullopt;
    const std::string owned(text);
    // libcurl reads up to the first NUL and would otherwise judge only the front of the text.
    if (owned.size() != std::char_traits<char>::length(owned.c_str())) return std::nullopt;  // a NUL inside
    // With no flags set, no scheme is guessed, so "example.com/a" is refused.
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    ParsedURL parsed;
    parsed.scheme = std::move(*scheme);
    parsed.path = part(url.get(), CURLUPART_PATH).value_or("/");
    return parsed;
}

}  // namespace brevon::updates::internal
