/*
 * Resolves the update settings from compiled values and the environment, and turns setting text
 * into a signing key or a feed address. The accessors keep their results in function-local
 * statics, so changing the environment after a first call has no effect on that value. The two
 * converters keep nothing and answer unusable text with std::nullopt.
 */
#include "BrevonEval/updates/build_secrets.h"

#include "BrevonEval/updates/internal/build_secrets_values.h"
#include "BrevonEval/updates/internal/url.h"
#include "support/config/config.h"

namespace brevon::updates {

const std::string& BuildSecrets::updatePublicKeyHex() {
    static const std::string value =
        config::resolveBuildSetting(internal::kCompiledUpdatePublicKeyHex, kUpdatePublicKeyEnvironmentVariable, "");
    return value;
}

const std::string& BuildSecrets::appcastURL() {
    static const std::string value = config::resolveBuildSetting(
        internal::kCompiledAppcastURL, kAppcastURLEnvironmentVariable, internal::kCompiledAppcastURL);
    return value;
}

const std::string& BuildSecrets::serverVersion() {
    static const std::string value = config::resolveBuildSetting(
        internal::kCompiledServerVersion, kServerVersionEnvironmentVariable, kFallbackServerVersion);
    return value;
}

const std::optional<std::filesystem::path>& BuildSecrets::updateCAFile() {
    static const std::optional<std::filesystem::path> value = []() -> std::optional<std::filesystem::path> {
        // An empty C string starts with its terminator, so any compiled key ends the lookup before
        // the environment is read.
        if (*internal::kCompiledUpdatePublicKeyHex != '\0') return std::nullopt;
        auto path = config::environmentValue(kUpdateCAFileEnvironmentVariable);
        if (!path || path->empty()) return std::nullopt;
        return std::filesystem::path(*path);
    }();
    return value;
}

std::optional<crypto::Ed25519PublicKey> updateSigningKey(std::string_view text) {
    const std::optional<crypto::Bytes> bytes = crypto::hexDecode(text);
    // The length is settled first: 64 hex digits give the 32 bytes needed.
    if (!bytes || bytes->size() != crypto::kEd25519KeySize) return std::nullopt;
    try {
        return crypto::Ed25519PublicKey(*bytes);
    } catch (const crypto::KeyError&) {
        return std::nullopt;
    }
}

std::optional<std::string> updateFeedAddress(std::string_view text) {
    const auto url = internal::parseURL(text);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
    return std::string(text);
}

}  // namespace brevon::updates
