#pragma once

// DaemonClient: the app's one HTTP client of the daemon, for the health probe and the admin API.
//
// Each operation sends exactly one request and gives the decoded mirror record, the answer's bytes, or a
// DaemonClientError: 2xx is success (an empty body too), 401 and 403 are `unauthenticated`, any other status
// is `http` with the body as raw text ("<binary>" when it is not UTF-8), a failed transfer is `notReachable`,
// and a 2xx body that does not decode is `decodeFailed`. No caching, no retries, no background work.
//
// Requests: `Authorization: Bearer <password>` only on paths beginning "/admin/" and only with a non-empty
// password; `Content-Type: application/json` only on requests with a body. Every request gives up after 60
// seconds in all and after 30 seconds without data; the health probe gives up after 8 seconds and never
// fails. No request goes through a proxy (so the password never does), and redirects are not followed
// (a 3xx answer is an `http` failure), so the password goes to the checked peer only. Before a request that
// carries the password, the client checks that the socket listening on the base URL's port belongs to this
// user; if another user's socket listens there, nothing is sent.
//
// Thread safety: confined to the thread that created it (the main thread). Operations suspend without
// blocking it and resume on it; several may be in flight at once.

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrevonServer/core/client_records.h"
#include "BrevonServer/core/listener_owner.h"
#include "support/error.h"

class QNetworkAccessManager;
class QNetworkRequest;

namespace brevon::app {

class DaemonClientError : public Error {
public:
    enum class Kind { notReachable, decodeFailed, http, unauthenticated };

    static DaemonClientError notReachable(const std::string& detail);
    static DaemonClientError decodeFailed(const std::string& detail);
    static DaemonClientError http(std::int64_t status, const std::string& body);
    static DaemonClientError unauthenticated();

    Kind kind() const { return kind_; }
    // `http`: the status and the body text; otherwise 0 and "".
    std::int64_t status() const { return status_; }
    const std::string& body() const { return body_; }

private:
    DaemonClientError(Kind kind, ErrorKind errorKind, const std::string& description, std::int64_t status,
                      std::string body);

    Kind kind_;
    std::int64_t status_;
    std::string body_;
};

// A set of requests that can be cancelled together (the poll loop's): a request given a group is aborted
// when the group is cancelled, or at once when it already was. An aborted request ends as a failed
// transfer ("the request was cancelled"); a health probe then answers false.
class RequestGroup final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    bool isCancelled() const { return cancelled_; }
    void cancel();

Q_SIGNALS:
    void cancelled();

private:
    bool cancelled_ = false;
};

class DaemonClient final : public QObject {
    Q_OBJECT

public:
    // The connection settings; the defaults are the app's.
    struct Configuration {
        std::chrono::milliseconds requestLimit = std::chrono::seconds(60);  // a whole transfer
        std::chrono::milliseconds idleLimit = std::chrono::seconds(30);     // without further data
        std::chrono::milliseconds healthLimit = std::chrono::seconds(8);
        // Who owns the port's listener; empty: the kernel's tables.
        std::shared_ptr<const ListenerOwnerLookup> listeners;
    };

    DaemonClient(QUrl baseURL, std::optional<std::string> adminSecret, Configuration configuration,
                 QObject* parent = nullptr);
    explicit DaemonClient(QUrl baseURL, std::optional<std::string> adminSecret = std::nullopt,
                          QObject* parent = nullptr);
    ~DaemonClient() override;

    // Both are read when a request is built; a request in flight keeps what it was built with.
    const QUrl& baseURL() const { return baseURL_; }
    void setBaseURL(QUrl url);
    const std::optional<std::string>& adminSecret() const { return adminSecret_; }
    void setAdminSecret(std::optional<std::string> secret);

    // GET /healthz without credentials: true only for status 200; false for anything else, never fails.
    QCoro::Task<bool> isHealthy(RequestGroup* group = nullptr);

    QCoro::Task<ClientServerStatus> status(RequestGroup* group = nullptr);
    QCoro::Task<std::vector<ClientAPIKeyPublic>> listKeys(RequestGroup* group = nullptr);
    // `scopes` is left out of the body when absent.
    QCoro::Task<ClientCreatedAPIKey> createKey(std::string label, std::optional<std::vector<ClientAPIKeyScope>> scopes);
    // The id goes into the path unchanged.
    QCoro::Task<ClientAPIKeyPublic> revokeKey(std::string id);
    QCoro::Task<ClientCreatedAPIKey> rotateKey(std::string id);
    // The answer's body is discarded.
    QCoro::Task<void> deleteKey(std::string id);
    QCoro::Task<ClientAuditLoggingSettings> loggingSettings();
    QCoro::Task<ClientAuditLoggingSettings> updateLoggingSettings(ClientAuditLoggingSettings settings);
    // The bytes exactly as the daemon sent them.
    QCoro::Task<QByteArray> exportAuditCSV();
    QCoro::Task<QByteArray> exportAuditJSONL(bool includePromptContents);
    QCoro::Task<ClientDiagnosticsResponse> generateDiagnostics(bool includePromptContents);
    QCoro::Task<ClientOrgPreambleResponse> orgPreamble();
    // An absent preamble sends "{}", which clears the daemon's.
    QCoro::Task<ClientOrgPreambleResponse> setOrgPreamble(std::optional<std::string> preamble);
    QCoro::Task<ClientNetworkPreferences> networkPreferences();
    QCoro::Task<ClientNetworkPreferences> updateNetworkPreferences(ClientNetworkPreferences preferences);
    QCoro::Task<ClientUpdaterStatus> updaterStatus();
    QCoro::Task<ClientUpdateCheckResponse> checkForUpdates();
    QCoro::Task<ClientUpdateDownloadResponse> downloadUpdate();
    // POST of "{}" to an admin path ("/admin/model/promote", ...); the answer's bytes.
    QCoro::Task<QByteArray> postEmpty(std::string path);

Q_SIGNALS:
    void baseURLChanged();
    void adminSecretChanged();

private:
    struct Request;

    Request makeRequest(const std::string& path, const char* method) const;
    QCoro::Task<QByteArray> send(Request request);
    template <class T>
    QCoro::Task<T> sendDecoded(Request request, T (*decode)(const Json&));
    template <class T>
    QCoro::Task<T> sendJSON(const std::string& path, const char* method, const Json& body);
    template <class T>
    QCoro::Task<T> postEmptyDecoded(const std::string& path);
    void checkListener(const QUrl& url) const;

    QUrl baseURL_;
    std::optional<std::string> adminSecret_;
    Configuration configuration_;
    QNetworkAccessManager* network_;  // owned as a child
};

}  // namespace brevon::app
