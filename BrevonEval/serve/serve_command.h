#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "BrevonEval/cli/command.h"
#include "BrevonEval/cli/composition_options.h"
#include "BrevonEval/serve/startup_config.h"
#include "BrevonEval/state/state_records.h"
#include "support/http/router.h"
#include "support/http/server.h"

namespace brevon::gateway {
class InferenceEngine;
class InferenceQueue;
}  // namespace brevon::gateway

namespace brevon::serve {

class LibraryRetriever;

// The parsed options of "serve", in declaration order: the composition options first.
struct ServeOptions {
    cli::CompositionOptions composition;
    std::string host = "127.0.0.1";
    std::optional<std::int64_t> port;
    std::optional<std::string> apiKey;
    std::optional<std::string> adminKey;
    std::optional<std::string> stateDir;
    bool allowUnauthenticatedLocalDev = false;
    bool allowSystemOverride = false;
    bool skipModelLoad = false;
    std::optional<std::int64_t> maxConcurrency;
    std::optional<std::int64_t> maxQueueDepth;
};

// Thrown at a cancellation point of start-up once a stop was asked for: start-up ends there, nothing further
// is started and no server listens. The run cycle ends normally (exit status 0).
class StartupStopped : public std::runtime_error {
public:
    StartupStopped() : std::runtime_error("Stop requested during start-up") {}
};

// The HTTP application of one serve run: the global middlewares and routes, the bind address and, while it
// serves, the running server.
//
// Thread safety: stop() may be called from any thread (the signal handler); the rest from the run.
class ServeApplication {
public:
    http::Application http;
    http::ServerOptions serverOptions;
    // The inference queue once configure() has built one; absent without a loaded model.
    std::shared_ptr<gateway::InferenceQueue> queue;
    // The inference queue's limits, from the options, the environment and the hardware.
    QueueSizing queueSizing;

    // Binds and serves until stop(); then shuts the server down. Throws http::BindError, and StartupStopped
    // (without binding) when a stop came before.
    void execute();
    // Asks the running server to stop. Before the server runs, the stop is kept: start-up ends at its next
    // cancellation point (throwIfStopRequested) and execute() does not start.
    void stop();
    // A cancellation point of start-up: throws StartupStopped once stop() was called.
    void throwIfStopRequested();
    // The port the running server listens on; 0 while none runs.
    std::uint16_t port();

private:
    std::mutex mutex_;  // guards server_ and stopRequested_
    std::shared_ptr<http::Server> server_;
    // Set by every stop(): one that comes during start-up ends it; one that comes while the server is
    // starting (already answering, not yet published in server_) is carried out as soon as it is published.
    bool stopRequested_ = false;
};

// Parts of the daemon a test host replaces: the engine the queue serves in place of the composed model,
// with the running snapshot it stands for; the shared retriever; the write timeout of the server.
struct ServeOverrides {
    std::shared_ptr<gateway::InferenceEngine> engine;
    // Called in place of the model load (when `engine` is not set), with the start-up cancellation point.
    std::function<std::shared_ptr<gateway::InferenceEngine>(const std::function<void()>& checkpoint)> loadEngine;
    std::optional<state::ModelSnapshot> runningSnapshot;
    std::shared_ptr<LibraryRetriever> retriever;
    std::optional<std::chrono::milliseconds> writeTimeout;
};

// Sets the application up from the options, the environment and the stored state: state store, bind
// address, the global middlewares (CORS, then the error middleware), the model (staged by the model manager
// and composed from the staged copy, or the overrides' engine) with its inference queue unless the load is
// skipped, and the routes. Throws the failures of its steps, and StartupStopped at a cancellation point
// (between the steps and between the phases of the load) after application.stop().
void configure(ServeApplication& application, const ServeOptions& options, const ServeOverrides& overrides = {});

// The run cycle: application, signal handlers, configure, execute until a signal stops it, shut down.
void runServe(const ServeOptions& options, const ServeOverrides& overrides = {});

// Declares the options of "serve" on `command`, stored into `options`.
void addServeOptions(CLI::App& command, ServeOptions& options);

// The body of the signal handlers.
void stopApplication(const std::weak_ptr<ServeApplication>& application);

// Registers "serve" on the root command.
CLI::App* addServeCommand(CLI::App& root, cli::CommandRun& run);

}  // namespace brevon::serve
