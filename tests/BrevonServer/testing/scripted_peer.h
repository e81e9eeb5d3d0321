#pragma once

// A scripted HTTP/1.1 peer on 127.0.0.1 for the admin client's tests: a QTcpServer on the calling thread's
// event loop that records every request (method, target, headers, body bytes) and answers each from a
// script, or accepts and says nothing. One request per connection.

#include <QTcpServer>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brevon::app::testing {

struct PeerRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct PeerAnswer {
    int status = 200;
    std::string body;
    bool silent = false;  // accept, read, never answer
    // Announce a body of 1 MiB, then send one byte of it every `trickleMs` milliseconds (0: off).
    int trickleMs = 0;
};

class ScriptedPeer {
public:
    using Script = std::function<PeerAnswer(const PeerRequest&)>;
    explicit ScriptedPeer(Script script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>".
    QUrl url() const;
    const std::vector<PeerRequest>& requests() const { return requests_; }
    // Connections accepted, whether or not a whole request came.
    int connections() const { return connections_; }

private:
    void accept();

    Script script_;
    QTcpServer server_;
    std::vector<PeerRequest> requests_;
    int connections_ = 0;
};

}  // namespace brevon::app::testing
