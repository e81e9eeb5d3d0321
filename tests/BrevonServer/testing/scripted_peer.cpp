/*
 * Plays the server side of HTTP for tests on the thread's event loop. Each accepted socket
 * collects bytes in its own buffer until parseRequest finds a whole request; the request is then
 * recorded, handed to the script, and the script's answer decides whether the peer stays silent,
 * trickles a body or replies and closes. Since everything runs from signals, nothing is accepted
 * or answered unless the test keeps handling events.
 */
#include "tests/BrevonServer/testing/scripted_peer.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <sstream>

namespace brevon::app::testing {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A whole request in `buffer`, or nothing yet.
std::optional<PeerRequest> parseRequest(const std::string& buffer) {
    // The blank line ends the head. Until it has arrived, the caller keeps collecting and parses
    // again from the start.
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    PeerRequest request;
    std::istringstream head(buffer.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    // Extraction stops at white space, so the protocol version and the carriage return getline
    // leaves behind are never read into the target.
    std::istringstream first(line);
    first >> request.method >> request.target;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // Lower-case keys make lookups independent of the client's spelling. A repeated header
        // keeps its last value.
        request.headers[lower(line.substr(0, colon))] = value;
    }
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
    // The 4 is the length of the blank-line separator. With the head ending at offset 60 and a
    // Content-Length of 5, at least 69 bytes must be there. A request without that header counts
    // as having no body.
    if (buffer.size() < headEnd + 4 + length) return std::nullopt;
    request.body = buffer.substr(headEnd + 4, length);
    return request;
}

}  // namespace

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
    // Port 0 lets the system choose a free port, which port() reports afterwards.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] { accept(); });
}

ScriptedPeer::~ScriptedPeer() { server_.close(); }

std::uint16_t ScriptedPeer::port() const { return server_.serverPort(); }

QUrl ScriptedPeer::url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port())); }

void ScriptedPeer::accept() {
    // One signal can stand for several waiting connections, so the queue is drained.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++connections_;
        // Shared with the handler below, because a request may arrive over several readyRead
        // signals.
        auto buffer = std::make_shared<std::string>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            const QByteArray bytes = socket->readAll();
            buffer->append(bytes.constData(), bytes.size());
            std::optional<PeerRequest> request = parseRequest(*buffer);
            if (!request) return;
            buffer->clear();
            // Recorded before the script runs, so a request that gets no answer is still listed.
            requests_.push_back(*request);
            const PeerAnswer answer = script_(*request);
            if (answer.silent) return;
            if (answer.trickleMs > 0) {
                const std::string head = "HTTP/1.1 " + std::to_string(answer.status) +
                                         " Scripted\r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n";
                socket->write(head.data(), static_cast<qint64>(head.size()));
                // The socket owns the timer, so the trickle ends when the socket is deleted after
                // disconnecting. At 10 ms a byte, the announced 1048576 bytes would take nearly
                // three hours, so the reply stays unfinished for the length of a test.
                auto* timer = new QTimer(socket);
                QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->write("x", 1); });
                timer->start(answer.trickleMs);
                return;
            }
            std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
            // A 204 reply carries neither a length nor a body, even if the script supplied one.
            if (answer.status != 204) reply += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
            reply += "Content-Type: application/json\r\nConnection: close\r\n\r\n";
            if (answer.status != 204) reply += answer.body;
            socket->write(reply.data(), static_cast<qint64>(reply.size()));
            // Closes only after the pending reply bytes have been written.
            socket->disconnectFromHost();
        });
    }
}

}  // namespace brevon::app::testing
