/*
 * Runs the HTTP server from parsed command-line options to shutdown. The command's callback only
 * stores a run; that run creates the application, installs the signal handlers, configures and
 * then serves. Configuration goes from the state store through bind address, middlewares and model
 * to the routes, each step using results of the earlier ones. A stop flag and the server pointer,
 * both under one mutex, link the signal path to the run: before the server exists a stop takes
 * effect at the next checkpoint, afterwards it goes to the server directly.
 */
#include "BrevonEval/serve/serve_command.h"

#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <chrono>
#include <limits>
#include <stdexcept>

#include "BrevonEval/admin/admin_routes.h"
#include "BrevonEval/audit/admin_audit_middleware.h"
#include "BrevonEval/audit/audit_log.h"
#include "BrevonEval/gateway/auth_middleware.h"
#include "BrevonEval/gateway/composition_engine.h"
#include "BrevonEval/gateway/concurrency_gate.h"
#include "BrevonEval/gateway/inference_queue.h"
#include "BrevonEval/gateway/ip_allowlist.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/gateway/rate_limit_middleware.h"
#include "BrevonEval/models/model_manager.h"
#include "BrevonEval/serve/inference_routes.h"
#include "BrevonEval/serve/library_retrieval.h"
#include "BrevonEval/serve/server_retriever.h"
#include "BrevonEval/serve/shutdown_signals.h"
#include "BrevonEval/serve/startup_config.h"
#include "BrevonEval/state/state_store.h"
#include "BrevonEval/updates/updater_service.h"
#include "support/async/task.h"
#include "support/http/cors.h"
#include "support/http/request_log.h"
#include "support/logging/log.h"
#include "support/platform/hardware_probe.h"

namespace brevon::serve {

namespace {

std::shared_ptr<spdlog::logger> serveLogger() { return logging::logger("com.brevonai.server", "serve"); }

http::CorsSettings corsSettings(std::vector<std::string> origins) {
    return http::CorsSettings{std::move(origins),
                              {"GET", "POST", "PUT", "DELETE", "OPTIONS"},
                              {"Accept", "Authorization", "Content-Type", "Origin", "X-Requested-With"},
                              true,
                              600};
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += ", ";
        text += item;
    }
    return text;
}

}  // namespace

void ServeApplication::execute() {
    // Catches a stop that arrived after the last checkpoint of configure(), while nothing is bound
    // yet.
    throwIfStopRequested();
    auto server = std::make_shared<http::Server>(http, serverOptions);
    server->start();
    bool stopNow = false;
    {
        // A stop() that ran after the check above but before this block found no server and could
        // only set the flag. Publishing the pointer and reading the flag under one lock closes
        // that gap: a stop is either seen here or finds the server itself.
        std::lock_guard lock(mutex_);
        server_ = server;
        stopNow = stopRequested_;
    }
    if (stopNow) server->stop();
    serveLogger()->info("Server started on http://{}:{}", serverOptions.host, server->port());
    server->wait();
    // From here port() gives 0 again and a late stop() finds no server. The local pointer was
    // declared before the lock, so it is released after the mutex.
    std::lock_guard lock(mutex_);
    server_.reset();
}

void ServeApplication::stop() {
    std::shared_ptr<http::Server> server;
    {
        // The copy keeps the server alive for the call below even if execute() drops its own
        // references meanwhile, and the mutex is free again while the server stops.
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        server = server_;
    }
    if (server) server->stop();
}

void ServeApplication::throwIfStopRequested() {
    std::lock_guard lock(mutex_);
    if (stopRequested_) throw StartupStopped();
}

std::uint16_t ServeApplication::port() {
    std::lock_guard lock(mutex_);
    return server_ ? server_->port() : 0;
}

void stopApplication(const std::weak_ptr<ServeApplication>& application) {
    // A signal that comes after the run has released the application finds nothing to lock and
    // does nothing.
    if (auto app = application.lock()) app->stop();
}

// Must finish before execute() is called. When a step throws, the application is left partly set
// up, and runServe() then drops it without serving.
void configure(ServeApplication& application, const ServeOptions& options, const ServeOverrides& overrides) {
    auto logger = serveLogger();
    // Holds the application by reference, so whoever receives this function may call it only while
    // the application is alive.
    const std::function<void()> checkpoint = [&application] { application.throwIfStopRequested(); };
    checkpoint();
    auto stateDirectory = state::defaultStateDirectory(options.stateDir);
    auto bootstrapKey = resolveBootstrapAPIKey(options.apiKey);
    auto store = std::make_shared<state::ServerStateStore>(stateDirectory, bootstrapKey);
    auto preferences = store->effectiveNetworkPreferences();
    checkpoint();

    BindAddress bind = resolveBindAddress(options.host, options.port, preferences);
    // The range is checked before the narrowing cast, which would turn 65536 into 0 and so bind a
    // different port without an error. Port 0 itself passes.
    if (bind.port < 0 || bind.port > std::numeric_limits<std::uint16_t>::max()) {
        throw Error(ErrorKind::invalidInput, "Invalid bind port " + std::to_string(bind.port) + "; expected 0-65535");
    }
    application.serverOptions.host = bind.host;
    application.serverOptions.port = static_cast<std::uint16_t>(bind.port);
    if (overrides.writeTimeout) application.serverOptions.limits.writeTimeout = *overrides.writeTimeout;

    // The layer's own request log comes first; then CORS, the error middleware and the allow-list, so that
    // every error is rendered as an error body and still passes back out through CORS.
    application.http.use(http::requestLogMiddleware(logger));
    application.http.use(http::corsMiddleware(corsSettings(preferences.corsAllowedOrigins)));
    if (!preferences.corsAllowedOrigins.empty()) {
        logger->info("CORS allowlist active: {}", joined(preferences.corsAllowedOrigins));
    }
    application.http.use(gateway::openAIErrorMiddleware);
    if (auto allowlist = gateway::IPAllowlistMiddleware::make(preferences.ipAllowlist)) {
        logger->info("IP allowlist active: {}", joined(allowlist->rawEntries()));
        if (!allowlist->invalidEntries().empty()) {
            logger->warn("Ignoring unparseable IP allowlist entries: {}", joined(allowlist->invalidEntries()));
        }
        application.http.use(*allowlist);
    }

    std::optional<std::string> adminKey = resolveAdminKey(options.adminKey, stateDirectory, *logger);
    auto auditLogger = std::make_shared<audit::AuditLogger>(stateDirectory, *store);
    auto modelManager =
        std::make_shared<models::ServerModelManager>(options.composition.bundlePath, stateDirectory, store);
    auto updater = updates::makeUpdaterService(store, stateDirectory, *logger);
    checkpoint();

    // Below warning nothing is written while audit logging is off.
    if (store->state().logging.mode == state::AuditLogMode::none) logging::setLevel(spdlog::level::warn);

    if (!bootstrapKey && !options.allowUnauthenticatedLocalDev) {
        logger->warn("No bootstrap API key supplied. API routes require a key from the persistent key store.");
    }
    if (options.allowUnauthenticatedLocalDev) {
        logger->warn("--allow-unauthenticated-local-dev is set. This should never be used for a production server.");
    }
    if (isLANHost(bind.host)) {
        logger->warn(
            "LAN binding is enabled. Do not expose Brevon Server directly to the public internet; use LAN or "
            "VPN/Tailscale.");
    }
    if (options.allowSystemOverride) {
        logger->warn(
            "--allow-system-override is set: client `system` messages replace the bundled Brevon system prompt "
            "verbatim. The QLoRA adapter was trained against Brevon's framing; behavior may degrade subtly when "
            "this is overridden.");
    }

    const platform::HardwareReport hardware = platform::HardwareProbe::report();
    // Worked out before the model branch, so the application's limits are set even when no queue
    // is built.
    application.queueSizing = resolveQueueSizing(options.maxConcurrency, options.maxQueueDepth, hardware);
    logHardwareSizing(*logger, hardware, application.queueSizing);
    checkpoint();

    // Asks the manager anew on each call instead of keeping one answer. The captured shared
    // pointer keeps the manager alive for handlers that run long after configure() has returned.
    std::function<std::optional<state::ModelSnapshot>()> runningSnapshot = [modelManager] {
        return modelManager->runningSnapshot();
    };
    if (options.skipModelLoad) {
        logger->info("Skipping model load (--skip-model-load).");
    } else {
        // The engine comes from the first source that applies: a ready engine from the overrides,
        // the overrides' loader, or the bundle staged on disk. Only the last one calls
        // prepareModel().
        std::shared_ptr<gateway::InferenceEngine> engine = overrides.engine;
        if (!engine && overrides.loadEngine) {
            logger->info("Loading Brevon composition...");
            engine = overrides.loadEngine(checkpoint);
        } else if (!engine) {
            // The composition is loaded from the staged copy, never from the source bundle.
            const std::filesystem::path staged = modelManager->prepareModel();
            checkpoint();
            // The options are const here, so a copy takes the staged path while all other
            // composition settings carry over unchanged.
            cli::CompositionOptions fromStaged = options.composition;
            fromStaged.bundlePath = staged.string();
            logger->info("Loading Brevon composition...");
            // Blocks this thread until the load is done. The checkpoint goes along so that a stop
            // can end a long load between its phases rather than after it.
            engine =
                std::make_shared<gateway::CompositionEngine>(async::syncWait(fromStaged.loadComposition(checkpoint)));
        }
        checkpoint();
        const composition::ActiveStages stages = engine->stages();
        logger->info("Composition loaded: {}", activeStagesLine(stages));
        // The manager is told what the engine reports as applied, not what the options asked for.
        modelManager->setSoftPromptActive(stages.softPromptApplied);
        // Doubled braces are the formatter's escape for literal ones, so the line ends in
        // "brevon-app{,-rag}{,-nosoft}".
        logger->info("Soft prompt compose-state: {} \u2014 runtime toggle active for brevon-app{{,-rag}}{{,-nosoft}}",
                     stages.softPromptApplied ? "ON" : "OFF");
        // The engine pointer is moved into the queue, so anything needed from it, such as the
        // stages above, has to be read before this point.
        application.queue = std::make_shared<gateway::InferenceQueue>(
            std::move(engine), options.allowSystemOverride, store,
            std::make_shared<gateway::ConcurrencyGate>(application.queueSizing.maxConcurrency,
                                                       application.queueSizing.maxQueueDepth));
        // Replaces the manager's answer only when the load was not skipped. The snapshot is copied
        // into the function because the overrides may be gone by the time a handler calls it.
        if (overrides.runningSnapshot) runningSnapshot = [snapshot = *overrides.runningSnapshot] { return snapshot; };
    }
    checkpoint();

    admin::AdminWiring wiring;
    wiring.stateDirectory = stateDirectory;
    wiring.stateStore = store;
    wiring.auditLogger = auditLogger;
    wiring.modelManager = modelManager;
    wiring.updaterService = updater;
    // Null when the model load was skipped, so admin code has to allow for a missing queue.
    wiring.queue = application.queue;
    wiring.runtimeBindHost = bind.host;
    wiring.runtimeBindPort = bind.port;
    wiring.startedAt = std::chrono::system_clock::now();
    wiring.pid = static_cast<std::int64_t>(::getpid());

    http::Router& routes = application.http.routes();
    // Registered on the router itself, outside the groups below, so a health probe needs no API
    // key and does not count against the rate limit.
    routes.get("/healthz", healthHandler);

    http::RouteGroup adminGroup =
        routes.group("/admin", {gateway::AdminAuthMiddleware(adminKey), audit::AdminAuditMiddleware(auditLogger)});
    admin::registerAdminRoutes(adminGroup, wiring);

    auto buckets = std::make_shared<gateway::RateLimitBuckets>(gateway::loadRateLimitConfig());
    // Both groups start as the plain root. In local development mode they stay that way, and the
    // inference routes then run without key check, rate limit or scope check.
    http::RouteGroup api = routes.root();
    http::RouteGroup inference = routes.root();
    if (!options.allowUnauthenticatedLocalDev) {
        api = routes.group("", {gateway::APIKeyAuthMiddleware(store), gateway::RateLimitMiddleware(buckets)});
        // Nested in the API group, so a generating request passes the key check and the rate limit
        // as well as the scope check, while the listing routes need no particular scope.
        inference = api.group("", {gateway::RequireScopeMiddleware(state::APIKeyScope::inference)});
    }
    // The function is moved because this is its last use. The shared pointers in this struct keep
    // the store, logger and retriever alive for the handlers.
    InferenceServices services{application.queue, std::move(runningSnapshot), store, auditLogger,
                               overrides.retriever ? overrides.retriever : ServerRetriever::shared()};
    registerInferenceRoutes(api, inference, services);
}

void runServe(const ServeOptions& options, const ServeOverrides& overrides) {
    auto application = std::make_shared<ServeApplication>();
    // Installed before configure(), so a signal during a long model load already sets the stop
    // flag and start-up ends at its next checkpoint. The weak pointer keeps the handler from
    // prolonging the application's life.
    auto signals =
        installShutdownSignalHandlers([weak = std::weak_ptr<ServeApplication>(application)] { stopApplication(weak); });
    try {
        configure(*application, options, overrides);
        application->execute();
    } catch (const StartupStopped&) {
        // A normal stop: what start-up wrote stays, nothing listens.
        serveLogger()->warn("Stop requested during start-up; exiting before the server starts.");
    }
    signals.cancel();
}

// Optional fields stay empty when their flag is not given, which lets the resolving steps in
// configure() tell an explicit value from none. The host has a plain default instead.
void addServeOptions(CLI::App& command, ServeOptions& options) {
    cli::addCompositionOptions(command, options.composition);
    command.add_option("--host", options.host, "Bind host (default 127.0.0.1; pass 0.0.0.0 to expose on the network).");
    command.add_option("-p,--port", options.port,
                       "Bind port (default: the stored bind port, 11434 unless changed through the admin API).");
    command.add_option("--api-key", options.apiKey,
                       "Bootstrap bearer-token API key. If unset, takes value from $BREVON_API_KEY. Stored hashed in "
                       "the server state file.");
    command.add_option("--admin-key", options.adminKey,
                       "Admin API bearer token. DEPRECATED: prefer the admin.secret file at ~/Library/Application "
                       "Support/Brevon Server/admin.secret (mode 0600), which the GUI manages. Visible in `ps` and "
                       "breaks process-list hygiene \u2014 use the file instead.");
    command.add_option("--state-dir", options.stateDir,
                       "Persistent state directory for keys, model pins, audit logs, and diagnostics.");
    command.add_flag("--allow-unauthenticated-local-dev", options.allowUnauthenticatedLocalDev,
                     "Dev-only escape hatch: run API routes without bearer-token authentication.");
    command.add_flag("--allow-system-override", options.allowSystemOverride,
                     "Allow client `system` messages to override the bundled Brevon system prompt verbatim. Default: "
                     "prepend bundled + append client.");
    command.add_flag("--skip-model-load", options.skipModelLoad,
                     "Skip model load at startup. /v1/chat/completions returns 503 until the model is loaded by "
                     "another command. Useful for smoke-testing the daemon binary.");
    command.add_option("--max-concurrency", options.maxConcurrency,
                       "Maximum simultaneous generations. Default: HardwareProbe.recommendedConcurrency for this "
                       "Mac. Also reads $BREVON_MAX_CONCURRENCY.");
    command.add_option("--max-queue-depth", options.maxQueueDepth,
                       "Total queue depth (in-flight + waiting) before new requests get HTTP 503 with Retry-After. "
                       "Default: 4 \u00d7 max-concurrency. Also reads $BREVON_MAX_QUEUE_DEPTH.");
}

CLI::App* addServeCommand(CLI::App& root, cli::CommandRun& run) {
    // Parsing fills this object after the function has returned. The callback's shared pointer
    // keeps it alive until then, and the stored run keeps it alive while serving.
    auto options = std::make_shared<ServeOptions>();
    CLI::App* serve = root.add_subcommand(
        "serve", "Run an OpenAI / Ollama-compatible HTTP server backed by the production composition.");
    addServeOptions(*serve, *options);
    // Parsing only records what to run; the server starts when the caller invokes the stored
    // function. That variable is held by reference, so it must outlive the parse.
    serve->callback([&run, options] { run = [options] { runServe(*options); }; });
    return serve;
}

}  // namespace brevon::serve
