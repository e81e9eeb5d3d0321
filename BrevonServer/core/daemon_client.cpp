/*
 * Sends HTTP requests to the daemon from coroutines and turns each outcome into a decoded record,
 * raw bytes or a DaemonClientError. An admin operation builds its request in makeRequest, which
 * reads the current base URL and secret, and passes it to send, directly or through helpers that
 * add a JSON body or decode the answer. send checks who owns the listener when the secret is
 * attached, then awaits perform. perform runs the transfer under its time limits and returns
 * failures as data: send turns them into exceptions, while the health probe calls perform itself
 * and turns them into false.
 */
#include "BrevonServer/core/daemon_client.h"

#include <unistd.h>

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include "support/text/utf8.h"

namespace brevon::app {

namespace {

constexpr std::string_view kAdminPrefix = "/admin/";

// The explicit length keeps zero bytes inside the text, which a conversion from a C string would
// cut off.
QByteArray bytesOf(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

std::string textOf(const QByteArray& bytes) { return std::string(bytes.constData(), bytes.size()); }

// Errors of the connection itself (refused, closed, timed out, cancelled, proxy), as opposed to those Qt
// derives from an HTTP status (400 becomes a "protocol" error, 404 a "content" error), whose status the
// answer still carries.
bool isConnectionError(QNetworkReply::NetworkError error) {
    // Qt numbers connection errors from 1, proxy errors from 101 and content errors from 201. So a
    // refused connection (1) counts here, while a 404 (203) does not.
    const int code = static_cast<int>(error);
    return code >= 1 && code < 200;
}

// The request settings every request shares: no proxy, no redirects, no cookies, no cache.
void prepare(QNetworkRequest& request, std::chrono::milliseconds idleLimit) {
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // A limit of 0 switches Qt's idle timer off, which isHealthy relies on.
    request.setTransferTimeout(static_cast<int>(idleLimit.count()));
}

// When transferError is set, status and body stay empty, so callers must test it first.
struct Outcome {
    std::optional<int> status;  // absent: no HTTP answer
    QByteArray body;
    std::optional<std::string> transferError;
};

constexpr std::string_view kCancelledText = "the request was cancelled";

// Sends one request and waits for it, for at most `limit` in all, unless `group` is cancelled first.
QCoro::Task<Outcome> perform(QNetworkAccessManager& network, QNetworkRequest request, QByteArray method,
                             std::optional<QByteArray> body, std::chrono::milliseconds limit,
                             QPointer<RequestGroup> group = {}) {
    // A group cancelled earlier has already emitted its signal, so a connection made below would
    // miss it. A null or destroyed group simply means that the request cannot be cancelled from
    // outside.
    if (group && group->isCancelled()) co_return Outcome{std::nullopt, {}, std::string(kCancelledText)};
    // Kept so that an abort by Qt's idle timer can be recognised after the transfer.
    const int idleLimit = request.transferTimeout();
    QNetworkReply* reply =
        body ? network.sendCustomRequest(request, method, *body) : network.sendCustomRequest(request, method);
    // The reply is deleted once this coroutine is done with it, on any path.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply,
                                                                         [](QNetworkReply* r) { r->deleteLater(); });
    bool cancelled = false;
    QMetaObject::Connection cancellation;
    if (group) {
        // The flag is set before abort() because abort() emits finished(), which can resume this
        // coroutine before the call returns. With the reply as context object, the connection also
        // ends when the reply is deleted.
        cancellation = QObject::connect(group, &RequestGroup::cancelled, reply, [&cancelled, reply] {
            cancelled = true;
            reply->abort();
        });
    }
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5% early
    bool timedOut = false;
    QObject::connect(&deadline, &QTimer::timeout, reply, [&timedOut, reply] {
        timedOut = true;
        reply->abort();
    });
    // Arriving data does not restart this timer. With the default limits, an answer that trickles
    // in one byte every 10 seconds satisfies the 30-second idle limit but is still ended after 60
    // seconds.
    deadline.start(limit);
    // A reply that has already finished will not emit finished() again, so it is not waited for.
    if (!reply->isFinished()) co_await qCoro(reply).waitForFinished();
    deadline.stop();
    QObject::disconnect(cancellation);  // the flag lives in this frame; the reply may outlive it

    Outcome outcome;
    // Both flags must be tested before the reply's error, because abort() leaves
    // OperationCanceledError there and the idle check below would report the wrong cause.
    if (cancelled) {
        outcome.transferError = std::string(kCancelledText);
        co_return outcome;
    }
    if (timedOut) {
        outcome.transferError = "the request timed out after " + std::to_string(limit.count() / 1000) + " seconds";
        co_return outcome;
    }
    // Qt's idle timer ends the transfer as if it had been cancelled; nothing else here cancels one.
    if (reply->error() == QNetworkReply::OperationCanceledError && idleLimit > 0) {
        outcome.transferError = "no data came for " + std::to_string(idleLimit / 1000) + " seconds";
        co_return outcome;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A 404 passes both tests and goes on with its status and body. A connection lost after a 200
    // header is caught by the first test, so a truncated body is not taken for a complete answer.
    if (isConnectionError(reply->error()) || (!status.isValid() && reply->error() != QNetworkReply::NoError)) {
        outcome.transferError = reply->errorString().toStdString();
        co_return outcome;
    }
    // A transfer that ended without an error or an HTTP status leaves this absent, and send
    // reports it as a non-HTTP response.
    if (status.isValid()) outcome.status = status.toInt();
    outcome.body = reply->readAll();
    co_return outcome;
}

}  // namespace

// ---- DaemonClientError

DaemonClientError::DaemonClientError(Kind kind, ErrorKind errorKind, const std::string& description,
                                     std::int64_t status, std::string body)
    : Error(errorKind, description), kind_(kind), status_(status), body_(std::move(body)) {}

// Also used for failures found before anything is sent: an invalid path, or a listener that
// belongs to another user.
DaemonClientError DaemonClientError::notReachable(const std::string& detail) {
    return {Kind::notReachable, ErrorKind::unavailable, "Brevon Halcyra is not reachable: " + detail, 0, {}};
}

DaemonClientError DaemonClientError::decodeFailed(const std::string& detail) {
    return {Kind::decodeFailed, ErrorKind::corruptData, "Could not decode server response: " + detail, 0, {}};
}

// The body is stored twice, inside the message and on its own, so a caller can read it without
// taking the message apart.
DaemonClientError DaemonClientError::http(std::int64_t status, const std::string& body) {
    return {Kind::http, ErrorKind::unavailable, "Server returned HTTP " + std::to_string(status) + ": " + body, status,
            body};
}

DaemonClientError DaemonClientError::unauthenticated() {
    return {
        Kind::unauthenticated, ErrorKind::unauthorized, "Admin secret missing or rejected. Set it in Settings.", 0, {}};
}

// ---- DaemonClient

struct DaemonClient::Request {
    QNetworkRequest request;
    QByteArray method;
    // Absent means no body and no Content-Type header; "{}" counts as a body.
    std::optional<QByteArray> body;
    // Set only together with the Authorization header; it makes send check the listener first.
    bool carriesSecret = false;
    // A QPointer becomes null if the group is destroyed, so perform cannot follow a dangling
    // pointer.
    QPointer<RequestGroup> group;
};

DaemonClient::DaemonClient(QUrl baseURL, std::optional<std::string> adminSecret, Configuration configuration,
                           QObject* parent)
    : QObject(parent),
      baseURL_(std::move(baseURL)),
      adminSecret_(std::move(adminSecret)),
      configuration_(std::move(configuration)),
      network_(new QNetworkAccessManager(this)) {
    // Filled in here so that checkListener can use the lookup without a null test.
    if (!configuration_.listeners) configuration_.listeners = std::make_shared<ProcNetListenerOwnerLookup>();
    // Never a proxy from the environment or the system: the bearer password must go to the daemon only.
    network_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

DaemonClient::DaemonClient(QUrl baseURL, std::optional<std::string> adminSecret, QObject* parent)
    : DaemonClient(std::move(baseURL), std::move(adminSecret), Configuration{}, parent) {}

DaemonClient::~DaemonClient() = default;

void DaemonClient::setBaseURL(QUrl url) {
    baseURL_ = std::move(url);
    // Emitted after the assignment, so slots read the new URL; setting an equal URL emits as well.
    Q_EMIT baseURLChanged();
}

void DaemonClient::setAdminSecret(std::optional<std::string> secret) {
    adminSecret_ = std::move(secret);
    Q_EMIT adminSecretChanged();
}

DaemonClient::Request DaemonClient::makeRequest(const std::string& path, const char* method) const {
    // Strict parsing rejects a malformed path, such as one with a stray '%', instead of repairing
    // it.
    const QUrl relative(QString::fromStdString(path), QUrl::StrictMode);
    const QUrl url = relative.isValid() ? baseURL_.resolved(relative) : QUrl();
    // The relative test catches a base URL without a scheme: an empty one would leave just
    // "/admin/status", which cannot be sent.
    if (!url.isValid() || url.isRelative()) throw DaemonClientError::notReachable("invalid path " + path);
    Request request;
    request.request = QNetworkRequest(url);
    prepare(request.request, configuration_.idleLimit);
    request.method = method;
    // An empty secret is treated like an absent one: the request goes out without the header and
    // without the listener check.
    if (path.starts_with(kAdminPrefix) && adminSecret_ && !adminSecret_->empty()) {
        request.request.setRawHeader("Authorization", "Bearer " + bytesOf(*adminSecret_));
        request.carriesSecret = true;
    }
    return request;
}

void DaemonClient::checkListener(const QUrl& url) const {
    // A URL that names no port uses its scheme's default, so the check looks at the port the
    // request will really use.
    const int port = url.port(url.scheme() == "https" ? 443 : 80);
    if (port <= 0 || port > 65535) return;
    // Several sockets can listen on one port, so a single foreign owner is enough to refuse:
    // owners 1000 and 0 fail for a process running as 1000. An empty result lets the request go
    // on.
    for (const uid_t owner : configuration_.listeners->listenerOwners(static_cast<std::uint16_t>(port))) {
        if (owner != geteuid()) {
            throw DaemonClientError::notReachable("the listener on 127.0.0.1:" + std::to_string(port) +
                                                  " belongs to another user; the admin password was not sent");
        }
    }
}

QCoro::Task<QByteArray> DaemonClient::send(Request request) {
    // Checked here, not in makeRequest, so that it runs right before the transfer starts and
    // covers every admin operation.
    if (request.carriesSecret) checkListener(request.request.url());
    if (request.body) {
        request.request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    }
    const Outcome outcome = co_await perform(*network_, request.request, request.method, request.body,
                                             configuration_.requestLimit, request.group);
    if (outcome.transferError) throw DaemonClientError::notReachable(*outcome.transferError);
    if (!outcome.status) throw DaemonClientError::notReachable("non-HTTP response");
    const int status = *outcome.status;
    if (status >= 200 && status <= 299) co_return outcome.body;
    // Handled before the general case, so the answer's body is dropped and callers see one kind
    // for both statuses.
    if (status == 401 || status == 403) throw DaemonClientError::unauthenticated();
    const std::string body = textOf(outcome.body);
    // The body becomes part of the error message, so bytes that are not valid UTF-8 are replaced.
    // A 500 with the body "busy" reads "Server returned HTTP 500: busy".
    throw DaemonClientError::http(status, text::isValidUTF8(body) ? body : "<binary>");
}

template <class T>
QCoro::Task<T> DaemonClient::sendDecoded(Request request, T (*decode)(const Json&)) {
    // Errors from send pass through unchanged; only the parsing and decoding below can become
    // decodeFailed.
    const QByteArray bytes = co_await send(std::move(request));
    try {
        // The view points into bytes, which must stay alive until decode has returned.
        co_return decode(json::parse(std::string_view(bytes.constData(), bytes.size()), "the response body"));
    } catch (const json::DecodeError& error) {
        throw DaemonClientError::decodeFailed(error.what());
    }
}

template <class T>
QCoro::Task<T> DaemonClient::sendJSON(const std::string& path, const char* method, const Json& body) {
    // path and body are references, so both are used up here, before the first suspension.
    Request request = makeRequest(path, method);
    request.body = bytesOf(json::writeCompact(body));
    co_return co_await sendDecoded<T>(std::move(request), &T::fromJson);
}

template <class T>
QCoro::Task<T> DaemonClient::postEmptyDecoded(const std::string& path) {
    Request request = makeRequest(path, "POST");
    // Having a body, even an empty object, makes send add the JSON content type.
    request.body = QByteArray("{}");
    co_return co_await sendDecoded<T>(std::move(request), &T::fromJson);
}

void RequestGroup::cancel() {
    // Set before the signal: requests in flight react to the signal, and those started later see
    // the flag. Nothing resets it, so a cancelled group cannot be used again.
    cancelled_ = true;
    Q_EMIT cancelled();
}

QCoro::Task<bool> DaemonClient::isHealthy(RequestGroup* group) {
    const QUrl relative(QStringLiteral("/healthz"));
    const QUrl url = baseURL_.resolved(relative);
    // Does not go through makeRequest, which would throw here and could attach the secret.
    if (!url.isValid() || url.isRelative()) co_return false;
    QNetworkRequest request(url);
    // The whole-transfer deadline alone: Qt's idle timer is coarse and could give up before the limit.
    prepare(request, std::chrono::milliseconds(0));
    const Outcome outcome =
        co_await perform(*network_, request, "GET", std::nullopt, configuration_.healthLimit, group);
    // An absent status compares unequal to 200, and other successes such as 204 also give false.
    co_return !outcome.transferError && outcome.status == 200;
}

QCoro::Task<ClientServerStatus> DaemonClient::status(RequestGroup* group) {
    Request request = makeRequest("/admin/status", "GET");
    request.group = group;
    co_return co_await sendDecoded(std::move(request), &ClientServerStatus::fromJson);
}

QCoro::Task<std::vector<ClientAPIKeyPublic>> DaemonClient::listKeys(RequestGroup* group) {
    Request request = makeRequest("/admin/keys", "GET");
    request.group = group;
    // The answer is a list, so a free function decodes it in place of a record's fromJson.
    co_return co_await sendDecoded(std::move(request), &decodeAPIKeyList);
}

QCoro::Task<ClientCreatedAPIKey> DaemonClient::createKey(std::string label,
                                                         std::optional<std::vector<ClientAPIKeyScope>> scopes) {
    Json body = Json::object();
    body["label"] = label;
    // Absent and empty differ: no scopes leaves the key out, while an empty vector sends
    // "scopes":[].
    if (scopes) {
        Json names = Json::array();
        for (const ClientAPIKeyScope scope : *scopes) names.push_back(std::string(rawText(scope)));
        body["scopes"] = std::move(names);
    }
    co_return co_await sendJSON<ClientCreatedAPIKey>("/admin/keys", "POST", body);
}

QCoro::Task<ClientAPIKeyPublic> DaemonClient::revokeKey(std::string id) {
    co_return co_await postEmptyDecoded<ClientAPIKeyPublic>("/admin/keys/" + id + "/revoke");
}

QCoro::Task<ClientCreatedAPIKey> DaemonClient::rotateKey(std::string id) {
    // Gives the same record type as createKey, where revokeKey gives the public one.
    co_return co_await postEmptyDecoded<ClientCreatedAPIKey>("/admin/keys/" + id + "/rotate");
}

QCoro::Task<void> DaemonClient::deleteKey(std::string id) { co_await send(makeRequest("/admin/keys/" + id, "DELETE")); }

QCoro::Task<ClientAuditLoggingSettings> DaemonClient::loggingSettings() {
    co_return co_await sendDecoded(makeRequest("/admin/settings/logging", "GET"),
                                   &ClientAuditLoggingSettings::fromJson);
}

QCoro::Task<ClientAuditLoggingSettings> DaemonClient::updateLoggingSettings(ClientAuditLoggingSettings settings) {
    // Sends the whole record, and the result is decoded from the daemon's answer, not copied from
    // the argument.
    co_return co_await sendJSON<ClientAuditLoggingSettings>("/admin/settings/logging", "PUT", settings.toJson());
}

QCoro::Task<QByteArray> DaemonClient::exportAuditCSV() {
    // The export is collected in memory and must arrive completely within requestLimit.
    co_return co_await send(makeRequest("/admin/audit/export?format=csv", "GET"));
}

QCoro::Task<QByteArray> DaemonClient::exportAuditJSONL(bool includePromptContents) {
    // The flag travels as text in the query; generateDiagnostics sends it as a JSON boolean in the
    // body.
    const std::string path = std::string("/admin/audit/export?format=jsonl&includePromptContents=") +
                             (includePromptContents ? "true" : "false");
    co_return co_await send(makeRequest(path, "GET"));
}

QCoro::Task<ClientDiagnosticsResponse> DaemonClient::generateDiagnostics(bool includePromptContents) {
    Json body = Json::object();
    body["includePromptContents"] = includePromptContents;
    co_return co_await sendJSON<ClientDiagnosticsResponse>("/admin/diagnostics", "POST", body);
}

QCoro::Task<ClientOrgPreambleResponse> DaemonClient::orgPreamble() {
    co_return co_await sendDecoded(makeRequest("/admin/settings/preamble", "GET"),
                                   &ClientOrgPreambleResponse::fromJson);
}

QCoro::Task<ClientOrgPreambleResponse> DaemonClient::setOrgPreamble(std::optional<std::string> preamble) {
    Json body = Json::object();
    json::setOptional(body, "preamble", preamble);
    co_return co_await sendJSON<ClientOrgPreambleResponse>("/admin/settings/preamble", "PUT", body);
}

QCoro::Task<ClientNetworkPreferences> DaemonClient::networkPreferences() {
    co_return co_await sendDecoded(makeRequest("/admin/network", "GET"), &ClientNetworkPreferences::fromJson);
}

QCoro::Task<ClientNetworkPreferences> DaemonClient::updateNetworkPreferences(ClientNetworkPreferences preferences) {
    co_return co_await sendJSON<ClientNetworkPreferences>("/admin/network", "PUT", preferences.toJson());
}

QCoro::Task<ClientUpdaterStatus> DaemonClient::updaterStatus() {
    co_return co_await sendDecoded(makeRequest("/admin/updates", "GET"), &ClientUpdaterStatus::fromJson);
}

QCoro::Task<ClientUpdateCheckResponse> DaemonClient::checkForUpdates() {
    co_return co_await postEmptyDecoded<ClientUpdateCheckResponse>("/admin/updates/check");
}

QCoro::Task<ClientUpdateDownloadResponse> DaemonClient::downloadUpdate() {
    // The answer must arrive within requestLimit, like that of any other admin request.
    co_return co_await postEmptyDecoded<ClientUpdateDownloadResponse>("/admin/updates/download");
}

QCoro::Task<QByteArray> DaemonClient::postEmpty(std::string path) {
    // makeRequest attaches the secret only if the given path begins with "/admin/".
    Request request = makeRequest(path, "POST");
    request.body = QByteArray("{}");
    co_return co_await send(std::move(request));
}

}  // namespace brevon::app
