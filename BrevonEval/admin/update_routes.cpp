/*
 * Maps each update route to one call on the shared updater service, which the handlers keep alive
 * by holding the pointer; it must not be null, since no handler checks it before the call.
 */
#include "BrevonEval/admin/update_routes.h"

#include "BrevonEval/updates/updater_service.h"

namespace brevon::admin {

void registerUpdateRoutes(http::RouteGroup& group, std::shared_ptr<updates::UpdaterService> updater) {
    using http::Request;
    using http::Response;
    group.get("/updates", [updater](Request&) { return Response::json(updater->updaterStatus().toJson()); });
    group.post("/updates/check", [updater](Request&) { return Response::json(updater->checkForUpdate().toJson()); });
    group.post("/updates/download", [updater](Request&) { return Response::json(updater->downloadUpdate().toJson()); });
    group.post("/updates/clear", [updater](Request&) {
        updater->clearStagedUpdate();
        return Response::noContent();
    });
}

}  // namespace brevon::admin
