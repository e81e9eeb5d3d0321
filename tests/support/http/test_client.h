/*
 * Opens a TCP connection, writes raw bytes and parses the replies by hand, so a test decides what
 * goes over the wire. A TestConnection owns one socket and a buffer of received bytes:
 * readResponse() pulls bytes in through fill(), cuts one message off the front and leaves the rest
 * for the next call, so replies on one connection come out in order. httpRequest() builds the text
 * that send() writes, and fetch() joins the two for a single exchange. A failed connect throws,
 * while a reply cut short is returned as far as it got.
 */
#pragma once

// A deliberately plain blocking HTTP/1.1 client over POSIX sockets, for tests that need to misbehave (stall,
// stop reading, send garbage) in ways a full client library would not allow.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brevon::testing {

// A status of 0 means that not even the header block arrived. In an incomplete reply, body holds
// the chunks finished so far for a chunked message, but stays empty for one with Content-Length.
struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool complete = false;  // false when the connection ended before the whole message arrived
};

class TestConnection {
public:
    // Connects to 127.0.0.1 (or `address`); reads give up after `receiveTimeoutSeconds` so a broken server
    // fails the test instead of hanging it.
    explicit TestConnection(std::uint16_t port, const char* address = "127.0.0.1", int receiveBufferBytes = 0,
                            int receiveTimeoutSeconds = 20) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        // The size is set before connect() because TCP agrees on the window scale in the
        // handshake; 0 keeps the system default.
        if (receiveBufferBytes > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
        }
        timeval tv{receiveTimeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        // A constructor that throws gets no destructor call, so this path must close the socket
        // itself.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    ~TestConnection() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    TestConnection(const TestConnection&) = delete;
    TestConnection& operator=(const TestConnection&) = delete;

    // Every send leaves at once in a segment of its own (no coalescing of small writes).
    void sendImmediately() {
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    // False when the peer has closed (EPIPE/ECONNRESET).
    bool send(std::string_view data) {
        while (!data.empty()) {
            // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed peer into an error return, where SIGPIPE would end the whole test
            // program.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // True when the server closes the connection (EOF or reset) before the receive time-out.
    bool waitForClose() {
        char scratch[4096];
        for (;;) {
            // Arriving bytes are thrown away, and each successful read starts a fresh time-out,
            // which applies per recv() call.
            ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }

    HttpReply readResponse() {
        HttpReply reply;
        std::size_t headerEnd;
        while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return reply;
        }
        std::string head = buffer_.substr(0, headerEnd);
        buffer_.erase(0, headerEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        std::string statusLine = head.substr(0, lineEnd);
        // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200;
        // stoi throws if they are no number.
        reply.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // A repeated header keeps its last value.
            reply.headers[name] = value;
            pos = end + 2;
        }
        // An interim 100 is dropped and the reply that follows it is read instead.
        if (reply.status == 100) return readResponse();
        if (reply.headers.count("transfer-encoding")) {
            for (;;) {
                std::size_t sizeEnd;
                while ((sizeEnd = buffer_.find("\r\n")) == std::string::npos) {
                    if (!fill()) return reply;
                }
                std::size_t size = std::stoul(buffer_.substr(0, sizeEnd), nullptr, 16);
                // For a chunk "5\r\nhello\r\n" sizeEnd is 1, so it is whole at 1 + 2 + 5 + 2 = 10
                // bytes and its data starts at offset 3.
                while (buffer_.size() < sizeEnd + 2 + size + 2) {
                    if (!fill()) return reply;
                }
                reply.body += buffer_.substr(sizeEnd + 2, size);
                buffer_.erase(0, sizeEnd + 2 + size + 2);
                if (size == 0) break;
            }
        } else if (reply.headers.count("content-length")) {
            std::size_t length = std::stoul(reply.headers["content-length"]);
            while (buffer_.size() < length) {
                if (!fill()) return reply;
            }
            reply.body = buffer_.substr(0, length);
            buffer_.erase(0, length);
        }
        reply.complete = true;
        return reply;
    }

    // The connection keeps ownership, so callers must not close the descriptor.
    int fd() const { return fd_; }

private:
    // False covers end of stream, time-out and error alike.
    bool fill() {
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

// extraHeaders is inserted as is, so each header in it must end with CRLF. An empty POST or PUT
// still sends "Content-Length: 0", which tells the server that no body follows.
inline std::string httpRequest(std::string_view method, std::string_view target, std::string_view body = {},
                               std::string_view extraHeaders = {}) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    text += extraHeaders;
    if (!body.empty() || method == "POST" || method == "PUT") {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    text += body;
    return text;
}

// One request on a fresh connection.
inline HttpReply fetch(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = {},
                       std::string_view extraHeaders = {}) {
    TestConnection connection(port);
    connection.send(httpRequest(method, target, body, extraHeaders));
    return connection.readResponse();
}

}  // namespace brevon::testing
