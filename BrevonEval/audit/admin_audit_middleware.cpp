/*
 * Wraps the inner admin handlers, times them and hands the outcome to the audit logger, which
 * builds and appends the line on its own turn.
 */
#include "BrevonEval/audit/admin_audit_middleware.h"

#include "support/http/abort_error.h"

namespace brevon::audit {

bool isAuditedMethod(http::Method method) {
    switch (method) {
        case http::Method::Post:
        case http::Method::Put:
        case http::Method::Patch:
        case http::Method::Delete:
            return true;
        default:
            return false;
    }
}

std::string_view endpointOf(const http::Request& request) {
    const std::string_view target = request.target;
    // Without a "?" find gives npos and substr takes the whole target. The result is a view into
    // the request and must not outlive it.
    return target.substr(0, target.find('?'));
}

AuditRecord makeAdminRecord(const http::Request& request, std::int64_t latencyMs, std::int64_t status,
                            std::chrono::system_clock::time_point now) {
    AuditRecord record;
    stampRecord(record, now);
    record.method = http::methodText(request.method);
    record.endpoint = std::string(endpointOf(request));
    record.model = "admin";
    record.modelVersion = "-";
    record.apiKeyLabel = "admin";
    if (!request.peerAddress.empty()) record.clientIP = request.peerAddress;
    record.latencyMs = latencyMs;
    record.status = status;
    return record;
}

http::Response AdminAuditMiddleware::operator()(http::Request& request, const http::Next& next) const {
    const auto start = std::chrono::system_clock::now();
    const bool audited = isAuditedMethod(request.method);
    const auto write = [&](std::int64_t status) {
        // Measured before the logger's turn is requested, so waiting for another append does not
        // count as latency; the timestamp is taken later, on that turn.
        const std::int64_t latencyMs = elapsedMilliseconds(start, std::chrono::system_clock::now());
        auditLogger_->appendBuilt([&](std::chrono::system_clock::time_point now) {
            return makeAdminRecord(request, latencyMs, status, now);
        });
    };
    http::Response response;
    try {
        response = next(request);
    } catch (const http::AbortError&) {
        // This handler must stand before the catch-all, which would otherwise record a refusal as
        // a 500.
        throw;
    } catch (...) {
        if (audited) write(500);
        throw;
    }
    if (audited) write(response.status);
    return response;
}

}  // namespace brevon::audit
