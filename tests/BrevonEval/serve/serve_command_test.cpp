/*
 * Exercises the serve command both in process and as a child process. The tests that run a
 * ServeApplication in process follow one order: configure() turns the options and the stored state
 * into server settings, execute() runs on a second thread, port() is polled until it is nonzero,
 * requests go over loopback, then stop() and join() end the run. The child process tests instead
 * judge the program by its exit status and error log. Every test works in a temporary directory of
 * its own, so stored preferences can't carry over from one to another.
 */
#include "BrevonEval/serve/serve_command.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrevonEval/state/state_store.h"
#include "tests/support/http/test_client.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::serve {
namespace {

using brevon::testing::fetch;

using Child = brevon::testing::ServerProcess;

// A runtime_error from fetch counts as "not healthy", so this can also be asked of a port where
// nothing listens any more. Exceptions of other types still reach the caller.
bool healthy(std::uint16_t port) {
    try {
        return fetch(port, "GET", "/healthz").status == 200;
    } catch (const std::runtime_error&) {
        return false;
    }
}

TEST(ServeCommandTest, ServesHealthAndErrorsThroughTheGlobalMiddlewares) {
    brevon::testing::TempDir state;
    ServeApplication application;
    ServeOptions options;
    options.stateDir = state.path().string();
    options.skipModelLoad = true;
    // Port 0 lets the system pick a free port; the number actually bound is read back through
    // port().
    options.port = 0;
    configure(application, options);
    EXPECT_EQ(application.serverOptions.host, "127.0.0.1");
    // execute() doesn't return until stop() is called, so it needs its own thread.
    std::thread run([&] { application.execute(); });
    // port() stays 0 until the server listens. 1000 polls of 10 ms give it about 10 seconds.
    for (int i = 0; i < 1000 && application.port() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::uint16_t port = application.port();
    ASSERT_NE(port, 0);

    auto health = fetch(port, "GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    auto missing = fetch(port, "GET", "/v1/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":{"message":"Not Found","type":"invalid_request_error"}})");
    // No stored CORS origins: a preflight is answered without allowing anything.
    auto preflight =
        fetch(port, "OPTIONS", "/healthz", {}, "Origin: https://app.example\r\nAccess-Control-Request-Method: GET\r\n");
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.headers.count("access-control-allow-origin"), 0u);

    application.stop();
    run.join();
    // port() falls back to 0 after the run, which is why the check below uses the copy saved
    // earlier.
    EXPECT_EQ(application.port(), 0);
    EXPECT_FALSE(healthy(port));
}

TEST(ServeCommandTest, StoredNetworkPreferencesConfigureCorsAndTheAllowList) {
    brevon::testing::TempDir state;
    {
        // The inner scope destroys this store before configure() reads the same directory, so the
        // preferences reach the application through the state directory alone.
        state::ServerStateStore store(state.path());
        state::UpdateNetworkPreferencesRequest update;
        update.corsAllowedOrigins = std::vector<std::string>{"https://app.example"};
        // The second entry can't be parsed as an address range. The server is expected to start
        // and answer all the same.
        update.ipAllowlist = std::vector<std::string>{"10.0.0.0/8", "not an address"};
        update.bindPort = 8123;
        store.updateNetworkPreferences(update);
    }
    ServeApplication application;
    ServeOptions options;
    options.stateDir = state.path().string();
    options.skipModelLoad = true;
    configure(application, options);
    EXPECT_EQ(application.serverOptions.port, 8123);  // the stored port without --port
    // The run itself uses a system-chosen port, so it doesn't depend on 8123 being free. This must
    // come after configure(), which sets the port, and before execute(), which binds it.
    application.serverOptions.port = 0;
    std::thread run([&] { application.execute(); });
    for (int i = 0; i < 1000 && application.port() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::uint16_t port = application.port();
    ASSERT_NE(port, 0);

    const char* origin = "Origin: https://app.example\r\n";
    auto preflight = fetch(port, "OPTIONS", "/v1/chat/completions", {},
                           std::string(origin) + "Access-Control-Request-Method: POST\r\n");
    EXPECT_EQ(preflight.status, 204);
    // The origin is echoed by name: browsers reject a "*" here when credentials are allowed.
    EXPECT_EQ(preflight.headers["access-control-allow-origin"], "https://app.example");
    EXPECT_EQ(preflight.headers["access-control-allow-credentials"], "true");
    EXPECT_EQ(preflight.headers["access-control-max-age"], "600");
    // Error bodies pass back out through CORS; loopback passes the allow-list.
    auto missing = fetch(port, "GET", "/missing", {}, origin);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers["access-control-allow-origin"], "https://app.example");
    // An origin that isn't listed still gets its normal answer. Only the header is absent, and it
    // is the browser that then withholds the body from the page.
    auto other = fetch(port, "GET", "/healthz", {}, "Origin: https://other.example\r\n");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.headers.count("access-control-allow-origin"), 0u);

    application.stop();
    run.join();
}

TEST(ServeCommandTest, SizesTheQueueFromTheOptions) {
    brevon::testing::TempDir state;
    ServeApplication application;
    ServeOptions options;
    options.stateDir = state.path().string();
    options.skipModelLoad = true;
    options.maxConcurrency = 6;
    options.maxQueueDepth = 2;
    configure(application, options);
    // A queue depth below the concurrency is raised to it: 6 and 2 give {6, 6}, not {6, 2}.
    EXPECT_EQ(application.queueSizing, (QueueSizing{6, 6}));
    // The manager made "Models" in the state directory.
    EXPECT_TRUE(std::filesystem::is_directory(state / "Models"));
}

TEST(ServeCommandTest, StopsOnSignalsWithExitStatusZero) {
    ASSERT_TRUE(std::filesystem::exists(brevon::testing::serverProgram())) << brevon::testing::serverProgram();
    for (int signalNumber : {SIGTERM, SIGINT}) {
        brevon::testing::TempDir state;
        std::uint16_t port = 0;
        // Ready once this process listens on its port and /healthz answers.
        const auto child = brevon::testing::startOnFreePort(
            [&](std::uint16_t p) {
                // The port is part of the log's name, so a start on another port writes a separate
                // log.
                return std::make_unique<Child>(
                    std::vector<std::string>{"serve", "--skip-model-load", "--state-dir", state.path().string(),
                                             "--port", std::to_string(p)},
                    state / ("err-" + std::to_string(p) + ".log"));
            },
            port);
        // /healthz alone could be answered by another process on that port, so the listening
        // socket is also matched to the child's pid.
        ASSERT_TRUE(healthy(port) && brevon::testing::listensOn(child->pid(), port)) << child->errorLog();
        child->signal(signalNumber);
        EXPECT_EQ(child->wait(), 0) << strsignal(signalNumber);
    }
}

TEST(ServeCommandTest, APortInUseFailsWithExitStatusOne) {
    brevon::testing::TempDir state;
    ServeApplication holder;
    ServeOptions options;
    // The holder gets a state directory of its own, leaving the port as the thing the two servers
    // compete for.
    options.stateDir = (state / "holder").string();
    options.skipModelLoad = true;
    options.port = 0;
    configure(holder, options);
    std::thread run([&] { holder.execute(); });
    for (int i = 0; i < 1000 && holder.port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::uint16_t port = holder.port();
    ASSERT_NE(port, 0);

    Child child({"serve", "--skip-model-load", "--state-dir", state.path().string(), "--port", std::to_string(port)},
                state / "err.log");
    EXPECT_EQ(child.wait(), 1);
    std::string err = brevon::testing::readTextFile(state / "err.log");
    EXPECT_NE(err.find("Error: "), std::string::npos) << err;
    EXPECT_NE(err.find(std::to_string(port)), std::string::npos) << err;
    holder.stop();
    run.join();
}

TEST(ProgramTest, EntryExitStatuses) {
    brevon::testing::TempDir scratch;
    // Status 64 is the conventional code for a usage error, expected here for an unknown
    // subcommand and for "score" without arguments. A well-formed command that fails while
    // running, such as "info" on a bundle that doesn't exist, gives 1, and no arguments at all
    // gives 0.
    struct Case {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {{{}, 0}, {{"bogus"}, 64}, {{"score"}, 64}, {{"info", "-b", (scratch / "no-bundle").string()}, 1}};
    for (const auto& c : cases) {
        // The cases share one log file, which works because each child is waited for before the
        // next one starts.
        Child child(c.arguments, scratch / "err.log");
        EXPECT_EQ(child.wait(), c.status) << (c.arguments.empty() ? "(none)" : c.arguments[0]);
    }
}

}  // namespace
}  // namespace brevon::serve
