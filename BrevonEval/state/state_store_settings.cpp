// The settings, model-pin, preamble and summary operations of ServerStateStore.

#include "BrevonEval/state/state_store.h"

#include "support/http/openai_error.h"
#include "support/text/graphemes.h"
#include "support/text/trim.h"

namespace brevon::state {

namespace {

// Gives the refusals in these operations one shape: status 400 with a specific code that clients
// can test.
http::OpenAIAbort invalidRequest(std::string message, std::string code) {
    return http::OpenAIAbort(400, std::move(message), "invalid_request_error", std::move(code));
}

// Compares text only, so another spelling of the same address, such as "0:0:0:0:0:0:0:0", is not
// recognised as a wildcard.
bool isWildcardHost(std::string_view host) { return host == "0.0.0.0" || host == "::"; }

}  // namespace

AuditLoggingSettings ServerStateStore::updateLogging(const UpdateLoggingSettingsRequest& request) {
    std::lock_guard lock(mutex_);
    // Checked before the first assignment, so a request with a valid mode and retentionDays 0
    // changes neither.
    if (request.retentionDays && *request.retentionDays < 1) {
        throw invalidRequest("retentionDays must be a positive number of days.", "invalid_retention_days");
    }
    AuditLoggingSettings& logging = state_.logging;
    // Fields absent from the request keep their stored values.
    if (request.mode) logging.mode = *request.mode;
    if (request.retentionDays) logging.retentionDays = *request.retentionDays;
    if (request.includePromptContentsInDiagnostics) {
        logging.includePromptContentsInDiagnostics = *request.includePromptContentsInDiagnostics;
    }
    save();
    return logging;
}

NetworkPreferences ServerStateStore::effectiveNetworkPreferences() const {
    std::lock_guard lock(mutex_);
    return state_.network;
}

NetworkPreferences ServerStateStore::updateNetworkPreferences(const UpdateNetworkPreferencesRequest& request) {
    std::lock_guard lock(mutex_);
    // Built on a copy: the stored preferences change only when every check has passed.
    NetworkPreferences next = state_.network;
    if (request.bindHost) {
        std::string host = std::string(text::trimSpacesAndTabs(*request.bindHost));
        if (host.empty()) throw invalidRequest("bindHost must not be empty.", "invalid_bind_host");
        next.lanEnabled = isWildcardHost(host);
        next.bindHost = std::move(host);
    }
    if (request.bindPort) {
        if (*request.bindPort < 1 || *request.bindPort > 65535) {
            throw invalidRequest("bindPort must be in the 1-65535 range.", "invalid_bind_port");
        }
        next.bindPort = *request.bindPort;
    }
    if (request.lanEnabled) {
        next.lanEnabled = *request.lanEnabled;
        if (*request.lanEnabled && next.bindHost == "127.0.0.1") {
            next.bindHost = "0.0.0.0";
        } else if (!*request.lanEnabled && isWildcardHost(next.bindHost)) {
            next.bindHost = "127.0.0.1";
        }
    }
    if (request.mdnsName) {
        // An absent name leaves the stored one alone, so an empty string is the way to remove it.
        if (request.mdnsName->empty()) {
            next.mdnsName.reset();
        } else {
            next.mdnsName = *request.mdnsName;
        }
    }
    // A list replaces the stored one as a whole, and an empty list clears it.
    if (request.corsAllowedOrigins) next.corsAllowedOrigins = *request.corsAllowedOrigins;
    if (request.ipAllowlist) next.ipAllowlist = *request.ipAllowlist;

    state_.network = next;
    save();
    return next;
}

void ServerStateStore::seedProductionPin(const ModelSnapshot& snapshot) {
    std::lock_guard lock(mutex_);
    // An existing pin wins, so repeated seeding cannot undo a promotion or a rollback.
    if (state_.model.production) return;
    state_.model.production = snapshot;
    save();
}

void ServerStateStore::promoteSnapshot(const ModelSnapshot& snapshot) {
    std::lock_guard lock(mutex_);
    ModelPinState& pins = state_.model;
    if (pins.production) {
        // The old production must be copied into the history before the assignment below
        // overwrites it.
        pins.previous.insert(pins.previous.begin(), *pins.production);
        if (pins.previous.size() > ModelPinState::kMaxPreviousSnapshots) {
            // The newest is at the front, so shrinking drops the oldest: with five entries stored,
            // the insert makes six and the last one goes.
            pins.previous.resize(ModelPinState::kMaxPreviousSnapshots);
        }
    }
    pins.production = snapshot;
    pins.stagedUpdate.reset();
    save();
}

ModelSnapshot ServerStateStore::rollbackPin() {
    std::lock_guard lock(mutex_);
    ModelPinState& pins = state_.model;
    if (pins.previous.empty()) {
        throw invalidRequest("No previous model is available for rollback.", "no_model_rollback");
    }
    // Moved out first, because its slot is about to receive the old production.
    ModelSnapshot target = std::move(pins.previous.front());
    if (pins.production) {
        // With production P and previous [A, B], the result is production A and previous [P, B],
        // so a second rollback returns to P. The history keeps its length, and stagedUpdate is not
        // touched.
        pins.previous.front() = std::move(*pins.production);
    } else {
        // With no production there is nothing to swap in, so the used entry is removed: [A, B]
        // becomes production A and previous [B].
        pins.previous.erase(pins.previous.begin());
    }
    pins.production = target;
    save();
    return target;
}

void ServerStateStore::setStagedUpdate(const std::optional<ModelSnapshot>& snapshot) {
    std::lock_guard lock(mutex_);
    state_.model.stagedUpdate = snapshot;
    save();
}

std::optional<std::string> ServerStateStore::orgPreamble() const {
    std::lock_guard lock(mutex_);
    if (!state_.orgPreamble) return std::nullopt;
    // Trimmed on reading too, since text loaded from the state file has not passed through
    // updateOrgPreamble.
    std::string trimmed = std::string(text::trimWhitespaceAndNewlines(*state_.orgPreamble));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> ServerStateStore::updateOrgPreamble(const std::optional<std::string>& preamble) {
    std::lock_guard lock(mutex_);
    std::string trimmed = preamble ? std::string(text::trimWhitespaceAndNewlines(*preamble)) : std::string();
    // Blank text is stored as absent rather than as an empty string, so there is one form for "no
    // preamble".
    if (trimmed.empty()) {
        state_.orgPreamble.reset();
    } else {
        // Measured after trimming and in user-perceived characters, not bytes: 2000 characters
        // followed by a newline are accepted. The throw comes before the stored preamble is
        // changed.
        if (text::characterCount(trimmed) > static_cast<std::size_t>(OrgPreambleResponse::kMaxLength)) {
            throw invalidRequest("Org preamble exceeds maximum length of " +
                                     std::to_string(OrgPreambleResponse::kMaxLength) + " characters.",
                                 "preamble_too_long");
        }
        state_.orgPreamble = std::move(trimmed);
    }
    save();
    return state_.orgPreamble;
}

ServerStateSummary ServerStateStore::summary() const {
    std::lock_guard lock(mutex_);
    ServerStateSummary summary;
    summary.apiKeys.reserve(state_.apiKeys.size());
    // Builds the views here instead of calling listAPIKeys(), which would lock mutex_ a second
    // time. Holding one lock throughout makes all parts of the summary belong to the same moment.
    for (const APIKeyRecord& record : state_.apiKeys) summary.apiKeys.push_back(publicView(record));
    summary.logging = state_.logging;
    summary.model = state_.model;
    summary.network = state_.network;
    summary.updater = state_.updater;
    // Copied as stored, without the trimming that orgPreamble() applies.
    summary.orgPreamble = state_.orgPreamble;
    return summary;
}

}  // namespace brevon::state
