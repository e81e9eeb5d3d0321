// The API-key operations of ServerStateStore.

#include "BrevonEval/state/state_store.h"

#include <algorithm>
#include <limits>

#include "support/http/openai_error.h"
#include "support/text/trim.h"
#include "support/time/time.h"

namespace brevon::state {

namespace {

http::OpenAIAbort keyNotFound() {
    return http::OpenAIAbort(404, "API key not found.", "invalid_request_error", "api_key_not_found");
}

// 32 bytes are 256 bits, which take 43 base64url characters; with the 5-character prefix a key is
// 48 long. A generator failure surfaces as the 500 error from randomToken.
std::string newSecret() { return std::string(kAPIKeyPrefix) + randomToken(32); }

// Counters stop at the largest value instead of overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // Addition overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was crossed. For example, the maximum minus 1, plus 5, gives the maximum.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// Returns the first match or null. The pointer refers into the vector, so it is valid only while
// the lock is held and no record is added or removed.
APIKeyRecord* findRecord(std::vector<APIKeyRecord>& records, std::string_view id) {
    const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == id; });
    return it == records.end() ? nullptr : &*it;
}

}  // namespace

std::vector<APIKeyPublic> ServerStateStore::listAPIKeys() const {
    std::lock_guard lock(mutex_);
    std::vector<APIKeyPublic> views;
    views.reserve(state_.apiKeys.size());
    for (const APIKeyRecord& record : state_.apiKeys) views.push_back(publicView(record));
    return views;
}

CreatedAPIKeyResponse ServerStateStore::createAPIKey(const std::optional<std::string>& label,
                                                     const std::optional<std::vector<APIKeyScope>>& scopes) {
    std::lock_guard lock(mutex_);
    // Drawn first, so a generator failure ends the call before any record exists.
    const std::string secret = newSecret();

    APIKeyRecord record;
    record.id = crypto::uuidV4();
    record.label = label ? std::string(text::trimWhitespaceAndNewlines(*label)) : std::string();
    // Covers both an absent label and one that was only whitespace, since each arrives here as an
    // empty string.
    if (record.label.empty()) record.label = std::string(kUnnamedKeyLabel);
    // For a generated key this is "brvn_" and the first 7 random characters.
    record.prefix = displayPrefix(secret);
    try {
        record.salt = crypto::randomToken(16);
    } catch (const crypto::RandomError&) {
        record.salt = crypto::uuidV4();
    }
    record.secretHash = hashAPIKey(secret, record.salt);
    record.createdAt = timefmt::nowISO8601WithFractionalSeconds();
    record.scopes = (scopes && !scopes->empty()) ? *scopes : std::vector<APIKeyScope>{APIKeyScope::inference};

    state_.apiKeys.push_back(record);
    save();
    // This response is where the caller receives the plaintext; the stored record has only the
    // hash and prefix, so the key cannot be shown again later.
    return {secret, publicView(record)};
}

APIKeyPublic ServerStateStore::revokeAPIKey(std::string_view id) {
    std::lock_guard lock(mutex_);
    APIKeyRecord* record = findRecord(state_.apiKeys, id);
    if (record == nullptr) throw keyNotFound();
    // Revoking an already revoked key succeeds and replaces the earlier time. The record stays in
    // the list, with its counters, until it is deleted.
    record->revokedAt = timefmt::nowISO8601WithFractionalSeconds();
    const APIKeyPublic view = publicView(*record);
    save();
    return view;
}

CreatedAPIKeyResponse ServerStateStore::rotateAPIKey(std::string_view id) {
    std::lock_guard lock(mutex_);
    APIKeyRecord* record = findRecord(state_.apiKeys, id);
    if (record == nullptr) throw keyNotFound();
    // Both drawn before anything changes: a generator failure leaves the old secret working.
    const std::string secret = newSecret();
    // Unlike in createAPIKey, there is no UUID fallback for the salt: a failure here aborts the
    // rotation.
    const std::string salt = randomToken(16);

    // Salt and hash must change together, because the hash can be matched only with the salt it
    // was made from. The id, label, scopes and counters carry over to the new secret.
    record->salt = salt;
    record->secretHash = hashAPIKey(secret, salt);
    record->prefix = displayPrefix(secret);
    record->lastRotatedAt = timefmt::nowISO8601WithFractionalSeconds();
    // Rotation makes a revoked key usable again, under the new secret only.
    record->revokedAt.reset();
    const APIKeyPublic view = publicView(*record);
    save();
    return {secret, view};
}

void ServerStateStore::deleteAPIKey(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto removed = std::erase_if(state_.apiKeys, [&](const APIKeyRecord& r) { return r.id == id; });
    // Thrown before save(), so an unknown id causes no write.
    if (removed == 0) throw keyNotFound();
    save();
}

AuthenticatedAPIKey ServerStateStore::authenticate(std::string_view secret,
                                                   const std::optional<std::string>& clientIP) {
    std::lock_guard lock(mutex_);
    // Counts records, not active keys: a store holding only revoked keys goes on to the
    // "invalid_api_key" answer below.
    if (state_.apiKeys.empty()) {
        throw http::OpenAIAbort(401, "No API keys are configured. Create one from the admin UI or POST /admin/keys.",
                                "invalid_request_error", "api_keys_not_configured");
    }
    for (APIKeyRecord& record : state_.apiKeys) {
        // Skips to the next record rather than refusing at once, since a later active record could
        // match the same secret.
        if (record.revokedAt) continue;
        // The comparison takes the same time wherever the hashes differ, so timing does not reveal
        // how much of a hash matched.
        if (!crypto::constantTimeBytesEqual(hashAPIKey(secret, record.salt), record.secretHash)) continue;
        record.lastUsedAt = timefmt::nowISO8601WithFractionalSeconds();
        // Overwrites the earlier address even when clientIP is absent, so the address always
        // belongs to the same use as lastUsedAt.
        record.lastClientIP = clientIP;
        AuthenticatedAPIKey key{record.id, record.label, record.prefix, effectiveScopes(record)};
        // Each successful authentication therefore rewrites the whole state file while other
        // operations wait for the lock.
        save();
        return key;
    }
    throw http::OpenAIAbort(401, "Invalid API key.", "invalid_request_error", "invalid_api_key");
}

void ServerStateStore::recordUsage(const std::optional<std::string>& keyID, std::int64_t promptTokens,
                                   std::int64_t completionTokens) {
    if (!keyID) return;
    std::lock_guard lock(mutex_);
    APIKeyRecord* record = findRecord(state_.apiKeys, *keyID);
    // The key may have been deleted while its request was still running, so a missing record is
    // not an error.
    if (record == nullptr) return;
    // Each call counts as one request, whatever the token counts are.
    record->totalRequests = saturatingAdd(record->totalRequests, 1);
    record->promptTokens = saturatingAdd(record->promptTokens, promptTokens);
    record->completionTokens = saturatingAdd(record->completionTokens, completionTokens);
    save();
}

}  // namespace brevon::state
