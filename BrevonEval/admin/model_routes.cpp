#include "BrevonEval/admin/model_routes.h"

#include "BrevonEval/models/model_manager.h"

namespace brevon::admin {

void registerModelRoutes(http::RouteGroup& group, std::shared_ptr<models::ServerModelManager> manager) {
    // Promotion and rollback change the pins only; their failures other than the manager's own aborts reach
    // the error middleware, which answers 500 "internal_error".
    group.get("/model", [manager](http::Request&) { return http::Response::json(manager->modelStatus().toJson()); });
    group.post("/model/promote",
               [manager](http::Request&) { return http::Response::json(manager->promoteDetected().toJson()); });
    group.post("/model/rollback",
               [manager](http::Request&) { return http::Response::json(manager->rollbackModel().toJson()); });
}

}  // namespace brevon::admin
