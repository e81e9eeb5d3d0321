#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/http/router.h"
#include "support/platform/hardware_probe.h"

namespace brevon::state {
class ServerStateStore;
}

namespace brevon::audit {
class AuditLogger;
}

namespace brevon::models {
class ServerModelManager;
}

namespace brevon::gateway {
class InferenceQueue;
}

namespace brevon::updates {
class UpdaterService;
}

namespace brevon::admin {

// What the admin routes work on; built once by serve start-up and kept for the life of the application.
struct AdminWiring {
    std::filesystem::path stateDirectory;
    std::shared_ptr<state::ServerStateStore> stateStore;
    std::shared_ptr<audit::AuditLogger> auditLogger;
    std::shared_ptr<models::ServerModelManager> modelManager;
    std::shared_ptr<updates::UpdaterService> updaterService;  // absent: no update routes
    std::shared_ptr<gateway::InferenceQueue> queue;           // absent while no model is loaded
    std::string runtimeBindHost;                              // host the server listens on
    std::int64_t runtimeBindPort = 0;
    std::chrono::system_clock::time_point startedAt;
    std::int64_t pid = 0;
    // The hardware report of the status and GET /hardware, probed for each request; empty: this machine's.
    std::function<platform::HardwareReport()> hardwareProbe;
};

// Registers the admin routes on `group`, which serve has mounted at "/admin" behind the admin key.
void registerAdminRoutes(http::RouteGroup& group, const AdminWiring& wiring);

}  // namespace brevon::admin
