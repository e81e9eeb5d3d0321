// Round trips through the HTTP layer over loopback: keep-alive JSON requests and streamed pieces.

#include <benchmark/benchmark.h>

#include "support/http/server.h"
#include "tests/support/http/test_client.h"

namespace {

using namespace brevon::http;

// Both routes are registered before the server starts. Members are destroyed in reverse order, so
// server goes before the app it was built from.
struct Fixture {
    Application app;
    std::unique_ptr<Server> server;

    Fixture() {
        app.routes().get("/healthz", [](Request&) { return Response::json({{"status", "ok"}}); });
        app.routes().get("/stream", [](Request&) {
            return Response::streaming("text/event-stream", [](StreamWriter& writer) {
                for (int i = 0; i < 256; ++i) writer.write("data: {\"content\":\"token\"}\n\n");
            });
        });
        ServerOptions options;
        // Port 0 lets the system pick a free port; the benchmarks get the real one from
        // server->port().
        options.port = 0;
        options.ioThreads = 2;
        server = std::make_unique<Server>(app, options);
        server->start();
    }
};

// Built on the first call and shared by both benchmarks, which call it ahead of their timed loops,
// so server start-up is not measured.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_KeepAliveJsonRequest(benchmark::State& state) {
    brevon::testing::TestConnection connection(fixture().server->port());
    const std::string request = brevon::testing::httpRequest("GET", "/healthz");
    for (auto _ : state) {
        connection.send(request);
        auto reply = connection.readResponse();
        benchmark::DoNotOptimize(reply.body);
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time, because CPU time of the benchmark thread would leave out its waits for the reply.
BENCHMARK(BM_KeepAliveJsonRequest)->UseRealTime();

void BM_StreamOf256Pieces(benchmark::State& state) {
    brevon::testing::TestConnection connection(fixture().server->port());
    const std::string request = brevon::testing::httpRequest("GET", "/stream");
    for (auto _ : state) {
        connection.send(request);
        auto reply = connection.readResponse();
        benchmark::DoNotOptimize(reply.body);
    }
    // Counts pieces, not requests: 10 iterations give 2560 items. The factor must match the loop
    // bound in the /stream handler.
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_StreamOf256Pieces)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
