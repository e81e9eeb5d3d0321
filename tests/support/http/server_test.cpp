/*
 * Runs a real server on the loopback interface and talks to it over plain sockets, covering
 * routing, timeouts, size limits, failures, streaming and shutdown. The fixture registers common
 * routes and options; a test adds its own and then starts the server, after which the
 * kernel-chosen port is known. Raw request strings are used where a request must be malformed, cut
 * short or split. Many tests finish with an ordinary request, because a fault on one connection
 * must leave the server able to answer others.
 */
#include "support/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "support/http/abort_error.h"
#include "tests/support/http/test_client.h"

namespace brevon::http {
namespace {

using brevon::testing::fetch;
using brevon::testing::httpRequest;
using brevon::testing::TestConnection;

// Shared setup for the server tests. Limits and extra routes have to be set before start(), which
// builds the server from app and options. Members are destroyed in reverse order, so the server
// goes first, before the application and options it was built from.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.routes().get("/healthz", [](Request&) { return Response::json({{"status", "ok"}}); });
        app.routes().get("/peer", [](Request& r) { return Response::bytes(r.peerAddress, "text/plain"); });
        app.routes().post("/echo", [](Request& r) { return Response::bytes(r.body, "application/octet-stream"); });
        app.routes().post("/admin/echo", [](Request& r) { return Response::bytes(r.body, "text/plain"); });
        // The exception text must stay inside the server: the expected 500 body carries only the
        // generic reason.
        app.routes().get("/fail", [](Request&) -> Response { throw std::runtime_error("secret detail"); });
        app.routes().get("/abort", [](Request&) -> Response { throw AbortError(418, "teapot"); });
        // Breaks two rules at once: a 204 given a body, and a header value whose line break would
        // start a second header if written as is.
        app.routes().get("/odd", [](Request&) {
            Response response = Response::bytes("ignored", "text/plain", 204);
            response.headers.set("X-Injected", "a\r\nSet-Cookie: evil=1");
            response.headers.set("X-Fine", "yes");
            return response;
        });
        options.host = "127.0.0.1";
        // Port 0 lets the kernel pick a free port, so parallel test runs do not collide. The real
        // number comes from port() after the start.
        options.port = 0;
        options.ioThreads = 2;
    }

    Server& start() {
        server = std::make_unique<Server>(app, options);
        server->start();
        return *server;
    }
    // Usable only once the server exists, since it dereferences the pointer.
    std::uint16_t port() const { return server->port(); }

    Application app;
    ServerOptions options;
    std::unique_ptr<Server> server;
};

TEST_F(ServerTest, AnswersRoutesAndRendersErrorsThatEscapeTheChain) {
    start();
    EXPECT_NE(port(), 0);
    auto health = fetch(port(), "GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    EXPECT_EQ(health.headers["content-type"], "application/json; charset=utf-8");

    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/missing", 404, R"({"error":{"message":"Not Found","type":"invalid_request_error"}})"},
        {"DELETE", "/healthz", 405, R"({"error":{"message":"Method Not Allowed","type":"invalid_request_error"}})"},
        {"GET", "/abort", 418, R"({"error":{"message":"teapot","type":"invalid_request_error"}})"},
        {"GET", "/fail", 500, R"({"error":{"message":"Internal Server Error","type":"server_error"}})"},
        {"GET", "/healthz?x=%2F", 200, R"({"status":"ok"})"},
        {"GET", "/heal%74hz", 200, R"({"status":"ok"})"},
    };
    for (const auto& c : cases) {
        auto reply = fetch(port(), c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
    EXPECT_EQ(fetch(port(), "GET", "/peer").body, "127.0.0.1");

    // A 204 never carries a body, and a field with a line break is dropped rather than sent.
    TestConnection connection(port());
    // Both requests go out together, so a body wrongly sent with the 204 would sit in front of the
    // second response and spoil its parsing.
    connection.send(httpRequest("GET", "/odd") + httpRequest("GET", "/healthz"));
    auto odd = connection.readResponse();
    EXPECT_EQ(odd.status, 204);
    // Neither the field with the line break nor the one hidden in its value may arrive, while the
    // harmless field beside it does.
    EXPECT_EQ(odd.headers.count("x-injected") + odd.headers.count("set-cookie"), 0u);
    EXPECT_EQ(odd.headers["x-fine"], "yes");
    EXPECT_EQ(connection.readResponse().body, R"({"status":"ok"})");
}

TEST_F(ServerTest, KeepsConnectionsAliveAndServesManyConcurrentClients) {
    start();
    std::vector<std::unique_ptr<TestConnection>> clients;
    for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<TestConnection>(port()));
    for (int round = 0; round < 2; ++round) {
        // All 200 requests are sent before any reply is read, so they are outstanding together on
        // two I/O threads. The second round reuses the same connections and thus depends on
        // keep-alive.
        for (auto& client : clients) ASSERT_TRUE(client->send(httpRequest("GET", "/healthz")));
        for (auto& client : clients) {
            auto reply = client->readResponse();
            ASSERT_TRUE(reply.complete);
            ASSERT_EQ(reply.status, 200);
        }
    }
    // Pipelined requests on one connection are answered in order.
    TestConnection pipelined(port());
    // Sending both in one write puts the second request in the server's buffer while the first is
    // still being handled.
    pipelined.send(httpRequest("POST", "/echo", "one") + httpRequest("POST", "/echo", "two"));
    EXPECT_EQ(pipelined.readResponse().body, "one");
    EXPECT_EQ(pipelined.readResponse().body, "two");
}

TEST_F(ServerTest, ClosesStalledAndIdleClientsAfterTheirTimeouts) {
    // The short timeouts must be set before start(). They cover three different waits: for the
    // header, for the body and for the next request.
    options.limits.headerTimeout = std::chrono::milliseconds(200);
    options.limits.bodyTimeout = std::chrono::milliseconds(200);
    options.limits.keepAliveTimeout = std::chrono::milliseconds(200);
    start();
    struct Case {
        const char* name;
        std::string sent;
        int answered;  // responses expected before the close
    } cases[] = {
        {"silent after connect", "", 0},
        {"half a header", "GET /healthz HTTP/1.1\r\nHost: x", 0},
        {"header trickles without end", "GET /healthz HTTP/1.1\r\nX-A: 1\r\nX-B: 2\r\n", 0},
        {"body shorter than announced", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 0},
        {"idle after a keep-alive response", httpRequest("GET", "/healthz"), 1},
    };
    for (const auto& c : cases) {
        TestConnection connection(port());
        connection.send(c.sent);
        for (int i = 0; i < c.answered; ++i) EXPECT_EQ(connection.readResponse().status, 200) << c.name;
        EXPECT_TRUE(connection.waitForClose()) << c.name;
    }
    EXPECT_EQ(fetch(port(), "GET", "/healthz").status, 200);
}

TEST_F(ServerTest, RefusesOversizedBodiesAndHeaders) {
    options.limits.bodyLimitBytes = 1000;
    options.limits.adminBodyLimitBytes = 100;
    options.limits.headerLimitBytes = 2000;
    start();
    // The limit is inclusive: 1000 bytes pass here and 1001 are refused below. The admin limit
    // likewise refuses 101 bytes and accepts 100 at the end.
    EXPECT_EQ(fetch(port(), "POST", "/echo", std::string(1000, 'x')).status, 200);
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"content length over the limit", httpRequest("POST", "/echo", std::string(1001, 'x')), 413},
        {"admin limit is smaller", httpRequest("POST", "/admin/echo", std::string(101, 'x')), 413},
        {"announced but not sent", "POST /echo HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", 413},
        {"chunked over the limit",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'x') + "\r\n10\r\n" +
             std::string(16, 'y') + "\r\n0\r\n\r\n",
         413},
        {"header over the limit", httpRequest("GET", "/healthz", {}, "X-Big: " + std::string(3000, 'h') + "\r\n"), 431},
        {"trailer over the limit",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " + std::string(3000, 't') +
             "\r\n\r\n",
         431},
        {"chunk extension over the limit",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=" + std::string(3000, 'e') +
             "\r\nhello\r\n0\r\n\r\n",
         431},
        {"garbage request line", "NOT AN HTTP REQUEST\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        TestConnection connection(port());
        connection.send(c.request);
        auto reply = connection.readResponse();
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(Json::parse(reply.body)["error"]["type"], "invalid_request_error") << c.name;
        // After a refusal the rest of the request may still be on its way and could be mistaken
        // for a new one, so the connection has to end.
        EXPECT_TRUE(connection.waitForClose()) << c.name;
    }
    EXPECT_EQ(fetch(port(), "POST", "/admin/echo", std::string(100, 'x')).status, 200);
}

// Whatever a handler, a middleware, the request parser or the response writer throws ends at most its own
// connection: the server logs it and answers the next request.
TEST_F(ServerTest, ContainsFailuresInsideTheirConnection) {
    options.limits.headerLimitBytes = 1024 * 1024;  // beyond the 64 KiB that one stored field can hold
    app.use([](Request& request, const Next& next) -> Response {
        // Thrown before next is called, so the failure comes from the middleware and the /healthz
        // handler never runs.
        if (request.headers.contains("X-Fail-Here")) throw std::logic_error("middleware failed");
        return next(request);
    });
    // An int does not derive from std::exception, so a handler for that type alone would let it
    // through.
    app.routes().get("/throw-int", [](Request&) -> Response { throw 42; });
    app.routes().get("/huge-header", [](Request&) {
        Response response = Response::bytes("x", "text/plain");
        response.headers.set("X-Huge", std::string(70'000, 'h'));
        return response;
    });
    start();
    // 70,000 bytes exceed the 65,536 that a field can hold but stay well under the raised limit of
    // 1 MiB, so the failure comes from storing the field and not from the size check.
    const std::string longValue(70'000, 'v');
    struct Case {
        const char* name;
        std::string request;
        int status;  // 0: the connection closes without an answer
        bool closes;
    } cases[] = {
        {"throwing handler", httpRequest("GET", "/fail"), 500, false},
        {"handler throwing a non-exception", httpRequest("GET", "/throw-int"), 500, false},
        {"throwing middleware", httpRequest("GET", "/healthz", {}, "X-Fail-Here: 1\r\n"), 500, false},
        {"header field too long to store", httpRequest("GET", "/healthz", {}, "X-Long: " + longValue + "\r\n"), 431,
         true},
        {"trailer field too long to store",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Long: " + longValue + "\r\n\r\n", 431, true},
        {"response field too long to write", httpRequest("GET", "/huge-header"), 0, true},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        TestConnection connection(port());
        connection.send(c.request);
        auto reply = connection.readResponse();
        if (c.status == 0) {
            EXPECT_FALSE(reply.complete) << c.name;
        } else {
            EXPECT_EQ(reply.status, c.status) << c.name;
            EXPECT_EQ(Json::parse(reply.body)["error"]["type"],
                      c.status < 500 ? "invalid_request_error" : "server_error")
                << c.name;
        }
        if (c.closes) {
            EXPECT_TRUE(connection.waitForClose()) << c.name;
        }
        // A fresh connection is used on purpose: the failure may have ended the old one, but not
        // the server.
        EXPECT_EQ(fetch(port(), "GET", "/healthz").status, 200) << c.name;
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("error: Connection from 127.0.0.1 ended by an unexpected error"), std::string::npos) << log;
    // The oversized values consist of repeated h or v, so four in a row would betray a header
    // value copied into the log.
    EXPECT_EQ(log.find("hhhh"), std::string::npos);
    EXPECT_EQ(log.find("vvvv"), std::string::npos);
}

TEST_F(ServerTest, AnswersExpectContinueBeforeTheBody) {
    start();
    TestConnection connection(port());
    connection.send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The interim response is exactly 25 bytes, counting both line ends. Reading that many and no
    // more leaves the final response for readResponse, and MSG_WAITALL covers an arrival in
    // pieces.
    char interim[25] = {};
    ASSERT_EQ(::recv(connection.fd(), interim, sizeof interim, MSG_WAITALL), 25);
    // The buffer has no room for a terminator, so the length is given explicitly.
    EXPECT_EQ(std::string(interim, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    connection.send("hello");
    EXPECT_EQ(connection.readResponse().body, "hello");
}

TEST_F(ServerTest, LimitsConnectionsPerPeer) {
    options.limits.maxConnectionsPerPeer = 2;
    start();
    TestConnection first(port()), second(port());
    // A connect can succeed in the kernel before the server has accepted it. Completing a request
    // on each of the first two makes sure both are counted before the third arrives.
    first.send(httpRequest("GET", "/healthz"));
    ASSERT_EQ(first.readResponse().status, 200);
    second.send(httpRequest("GET", "/healthz"));
    ASSERT_EQ(second.readResponse().status, 200);
    TestConnection third(port());
    EXPECT_TRUE(third.waitForClose());
}

TEST_F(ServerTest, KeepsV4MappedPeerAddresses) {
    options.host = "::";
    server = std::make_unique<Server>(app, options);
    // Hosts without IPv6 cannot bind "::", so a bind failure skips the test instead of failing it.
    try {
        server->start();
    } catch (const BindError& error) {
        GTEST_SKIP() << "no IPv6 here: " << error.what();
    }
    // A dual-stack socket reports an IPv4 client in mapped form, and the server must hand that on
    // unchanged.
    EXPECT_EQ(fetch(port(), "GET", "/peer").body, "::ffff:127.0.0.1");
}

TEST_F(ServerTest, ReportsAPortInUse) {
    start();
    ServerOptions clash = options;
    // The copied options ask for port 0, which would always find a free port. Setting the running
    // server's port forces the conflict.
    clash.port = port();
    Server second(app, clash);
    try {
        second.start();
        FAIL() << "bound a taken port";
    } catch (const BindError& error) {
        EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(port())), std::string::npos);
    }
}

TEST_F(ServerTest, StreamsPiecesInOrderAndCutsTheBodyWhenTheProducerFails) {
    app.routes().get("/stream", [](Request&) {
        return Response::streaming("text/event-stream", [](StreamWriter& writer) {
            for (int i = 0; i < 50; ++i) writer.write("data: " + std::to_string(i) + "\n\n");
        });
    });
    app.routes().get("/broken", [](Request&) {
        // The status and first piece may already be sent when the producer throws, so the error
        // cannot become a 500. Leaving out the final chunk is how the client learns that the body
        // is incomplete.
        return Response::streaming("application/x-ndjson", [](StreamWriter& writer) {
            writer.write("{\"a\":1}\n");
            throw std::runtime_error("generation failed");
        });
    });
    start();
    TestConnection connection(port());
    connection.send(httpRequest("GET", "/stream"));
    auto reply = connection.readResponse();
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.headers["transfer-encoding"], "chunked");
    EXPECT_EQ(reply.headers["content-type"], "text/event-stream");
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += "data: " + std::to_string(i) + "\n\n";
    EXPECT_EQ(reply.body, expected);
    // The connection stays usable after a complete stream.
    connection.send(httpRequest("GET", "/healthz"));
    EXPECT_EQ(connection.readResponse().status, 200);

    TestConnection broken(port());
    broken.send(httpRequest("GET", "/broken"));
    auto cut = broken.readResponse();
    EXPECT_FALSE(cut.complete);
    EXPECT_TRUE(broken.waitForClose());
}

TEST_F(ServerTest, SlowReaderSlowsTheProducerAndIsCancelledAfterTheWriteTimeout) {
    options.limits.writeTimeout = std::chrono::milliseconds(300);
    // Four queued pieces of 64 KiB make 256 KiB, after which write() has to block the producer.
    options.limits.streamBufferPieces = 4;
    constexpr std::size_t kPiece = 64 * 1024;
    // Without back-pressure the loop would end here after 8192 pieces and report closed as false,
    // so the test fails instead of running without end.
    constexpr std::size_t kGiveUp = 512u * 1024 * 1024;  // an unbounded buffer would reach this
    std::promise<std::pair<std::size_t, bool>> outcome;
    app.routes().get("/flood", [&outcome](Request&) {
        return Response::streaming("application/octet-stream", [&outcome](StreamWriter& writer) {
            std::size_t written = 0;
            bool closed = false;
            try {
                while (written < kGiveUp) {
                    writer.write(std::string(kPiece, 'x'));
                    // Counted after write() returns, so the piece that was waiting when the stream
                    // closed is not included.
                    written += kPiece;
                }
            } catch (const StreamClosed&) {
                closed = writer.cancelled();
            }
            // Runs after a normal end and after a cancellation alike, because the test thread
            // blocks on this value. A promise takes one value, so the route may be requested only
            // once.
            outcome.set_value({written, closed});
        });
    });
    start();
    TestConnection reader(port(), "127.0.0.1", 4096);
    reader.send(httpRequest("GET", "/flood"));
    // Never read: the socket buffers fill, the queue fills, the producer waits, the write times out.
    auto [written, closed] = outcome.get_future().get();
    EXPECT_TRUE(closed);
    // The bound of 64 MiB leaves generous room for kernel socket buffers yet stays far below the
    // give-up size.
    EXPECT_LT(written, 64u * 1024 * 1024);
}

// Sets up three connections in different states, namely a stream that can finish, one that never
// ends and an idle one, and then stops the server. Each must end in its own way within the 300 ms
// grace or at its expiry.
TEST_F(ServerTest, StopLetsAStreamFinishWithinTheGraceAndCutsItAfter) {
    options.limits.shutdownGrace = std::chrono::milliseconds(300);
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Atomic because a server thread writes it while the test thread reads it.
    std::atomic<bool> cutSeen{false};
    app.routes().get("/finishing", [&](Request&) {
        return Response::streaming("text/plain", [&, released](StreamWriter& writer) {
            writer.write("begin ");
            // Signals that the producer is running, so stop() cannot come before the stream has
            // begun. A second request to this route would set the promise twice and throw.
            started.set_value();
            released.wait();
            writer.write("end");
        });
    });
    app.routes().get("/endless", [&](Request&) {
        return Response::streaming("text/plain", [&](StreamWriter& writer) {
            try {
                for (;;) {
                    writer.write("tick ");
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            } catch (const StreamClosed&) {
                cutSeen = writer.cancelled();
            }
        });
    });
    start();
    TestConnection finishing(port());
    finishing.send(httpRequest("GET", "/finishing"));
    started.get_future().wait();
    TestConnection endless(port());
    endless.send(httpRequest("GET", "/endless"));
    TestConnection idle(port());
    idle.send(httpRequest("GET", "/healthz"));
    ASSERT_EQ(idle.readResponse().status, 200);

    // stop() must return without waiting for open streams, since the finishing stream is released
    // only further down and has to get its last piece out within the grace.
    server->stop();
    EXPECT_TRUE(idle.waitForClose());
    release.set_value();
    auto reply = finishing.readResponse();
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.body, "begin end");
    EXPECT_TRUE(finishing.waitForClose());
    // The endless stream is cut once the grace has passed, and wait() returns after that, so
    // cutSeen can be read only from here on.
    server->wait();
    EXPECT_TRUE(cutSeen);
    EXPECT_FALSE(endless.readResponse().complete);
    // The port no longer accepts connections, which the client reports by throwing from its
    // constructor.
    EXPECT_THROW(TestConnection{port()}, std::runtime_error);
}

// A peer may send its request in as many segments as it likes; a chunked body whose last chunk and trailer
// came a byte at a time once stopped the process inside the parser.
TEST_F(ServerTest, ARequestArrivingAByteAtATimeIsAnswered) {
    start();
    TestConnection connection(port());
    connection.sendImmediately();
    const std::string request = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n";
    for (char c : request) {
        ASSERT_TRUE(connection.send(std::string_view(&c, 1)));
        // The pause makes it likely that the server reads each byte separately. The request has 70
        // bytes, so sending takes at least 140 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto reply = connection.readResponse();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
}

// Random and mutated requests must never crash the server or stop it from answering.
TEST_F(ServerTest, SurvivesRandomInput) {
    options.limits.headerTimeout = std::chrono::milliseconds(200);
    options.limits.bodyTimeout = std::chrono::milliseconds(200);
    start();
    const std::string seeds[] = {
        httpRequest("GET", "/healthz"),
        httpRequest("POST", "/echo", "{\"a\":1}", "Content-Type: application/json\r\n"),
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "GET /peer?x=%zz HTTP/1.0\r\n\r\n",
    };
    // The fixed seed repeats the same inputs on every run of a build, so a failure can be
    // reproduced.
    std::mt19937 random(12345);
    for (int i = 0; i < 300; ++i) {
        std::string input = seeds[random() % std::size(seeds)];
        int mutations = 1 + static_cast<int>(random() % 8);
        // Erasing can empty the input, and the modulo on the next line would then divide by zero.
        for (int m = 0; m < mutations && !input.empty(); ++m) {
            std::size_t at = random() % input.size();
            switch (random() % 4) {
                case 0:
                    input[at] = static_cast<char>(random() % 256);
                    break;
                case 1:
                    // A count that runs past the end is clamped by erase, so positions near the
                    // end need no extra care.
                    input.erase(at, 1 + random() % 4);
                    break;
                case 2:
                    input.insert(at, std::string(1 + random() % 8, static_cast<char>(random() % 256)));
                    break;
                default:
                    // Repeats the part before the position: "GET /x" at 3 becomes "GETGET /x". At
                    // 0 nothing is inserted.
                    input.insert(at, input.substr(0, at));
                    break;
            }
        }
        // Every tenth input drops the mutated request for 0 to 63 random bytes. A length of 0
        // tests a client that connects and sends nothing.
        if (i % 10 == 0) {
            input.resize(random() % 64);
            for (auto& c : input) c = static_cast<char>(random() % 256);
        }
        TestConnection connection(port(), "127.0.0.1", 0, 5);
        connection.send(input);
        ::shutdown(connection.fd(), SHUT_WR);
        // The half-close before this tells the server that no more input will come, so an
        // incomplete request need not run into its timeout. The result is ignored because any
        // reply, or none, is acceptable; only the final request decides the test.
        connection.waitForClose();
    }
    EXPECT_EQ(fetch(port(), "GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace brevon::http
