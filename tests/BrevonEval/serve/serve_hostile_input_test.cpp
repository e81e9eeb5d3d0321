// Hostile raw requests against a real daemon (`brevon-server serve --skip-model-load` on 127.0.0.1): each on a
// fresh connection, and after each the daemon must still answer /healthz promptly on another connection.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/http/test_client.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::serve {
namespace {

using testing::HttpReply;
using testing::TestConnection;

// The status of GET /healthz on a fresh connection, or 0 when no whole answer arrives within `limit`.
int healthWithin(std::uint16_t port, std::chrono::milliseconds limit) {
    TestConnection connection(port);
    timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(limit).count())};
    ::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connection.send(testing::httpRequest("GET", "/healthz"));
    HttpReply reply = connection.readResponse();
    return reply.complete ? reply.status : 0;
}

TEST(ServeHostileInputTest, NoRequestStopsTheDaemon) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "Brevon Server");
    testing::ServeDaemon daemon(dir / "Brevon Server");
    const std::uint16_t port = daemon.port();
    ASSERT_EQ(healthWithin(port, std::chrono::milliseconds(2000)), 200) << daemon.errorLog();

    const std::string chunked =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: application/json\r\n\r\n";
    const std::string healthz = testing::httpRequest("GET", "/healthz");
    struct Case {
        const char* name;
        std::string request;
        int status;  // the first answer; a close before it is accepted for requests the server stops reading
    } cases[] = {
        {"oversized trailer field", chunked + "0\r\nTrailer: " + std::string(100'000, 't') + "\r\n\r\n", 431},
        {"1 MB header", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n", 431},
        {"70 KB URL", "GET /" + std::string(70'000, 'u') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
        {"huge chunk extension", chunked + "2;" + std::string(100'000, 'e') + "\r\n{}\r\n0\r\n\r\n", 431},
        {"chunk size beyond 64 bits", chunked + "10000000000000000\r\n{}\r\n0\r\n\r\n", 400},
        {"negative chunk size", chunked + "-2\r\n{}\r\n0\r\n\r\n", 400},
        {"non-hex chunk size", chunked + "zz\r\n{}\r\n0\r\n\r\n", 400},
        {"body longer than its Content-Length",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}" + std::string(5000, '}'), 401},
        {"garbage pipelined after a valid request", healthz + std::string("\x01\xff garbage \x7f\r\n\r\n"), 200},
        {"request line of only spaces", std::string(64, ' ') + "\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        TestConnection hostile(port, "127.0.0.1", 0, 5);
        hostile.send(c.request);
        // Asked while the hostile connection is still open: it must not hold the daemon up. The limit only
        // bounds a stall (the hostile connection stays open far longer); a loaded machine may take a while.
        EXPECT_EQ(healthWithin(port, std::chrono::milliseconds(2000)), 200) << c.name;
        HttpReply reply = hostile.readResponse();
        if (reply.complete) {
            EXPECT_EQ(reply.status, c.status) << c.name;
        } else {
            EXPECT_TRUE(c.request.size() > 64 * 1024) << c.name << ": closed without an answer";
        }
        ASSERT_FALSE(daemon.process().waitForExit(std::chrono::milliseconds(0))) << c.name << "\n" << daemon.errorLog();
    }
    EXPECT_EQ(daemon.terminate(), 0) << daemon.errorLog();
}

}  // namespace
}  // namespace brevon::serve
