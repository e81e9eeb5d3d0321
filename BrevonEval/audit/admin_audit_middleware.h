#pragma once

// Records every state-changing request under /admin in the audit log: who did what and how it ended, never
// what was sent (no bodies, no query string, no content fields).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "BrevonEval/audit/audit_log.h"
#include "support/http/router.h"

namespace brevon::audit {

// POST, PUT, PATCH and DELETE; every other method passes without a line.
bool isAuditedMethod(http::Method method);

// The request path as received (still percent-encoded), without the query string.
std::string_view endpointOf(const http::Request& request);

// The admin line: model "admin", version "-", label "admin", no key id, zero tokens, no content.
AuditRecord makeAdminRecord(const http::Request& request, std::int64_t latencyMs, std::int64_t status,
                            std::chrono::system_clock::time_point now);

// The second guard of the /admin group, behind the admin key. Returns the inner answer unchanged and
// rethrows inner errors unchanged. An audited request leaves one line (written before the answer goes back)
// with the answer's status, or 500 when the inner chain threw an error that is not an abort error; an abort
// error (a refusal the client sees) leaves none. The logging mode is not consulted and nothing is pruned.
// Thread safety: holds no state besides the shared logger, which serialises the appends.
class AdminAuditMiddleware {
public:
    explicit AdminAuditMiddleware(std::shared_ptr<AuditLogger> auditLogger) : auditLogger_(std::move(auditLogger)) {}

    http::Response operator()(http::Request& request, const http::Next& next) const;

private:
    std::shared_ptr<AuditLogger> auditLogger_;
};

}  // namespace brevon::audit
