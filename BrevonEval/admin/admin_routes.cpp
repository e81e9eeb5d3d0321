/*
 * Builds the admin route table by binding each path to a small handler over the shared state
 * store. A request with a body is decoded into its record first, then the store does the work and
 * its result goes back as JSON. Routes for status, audit export, models, updates and shutdown come
 * from their own registration functions, and the model and update ones depend on which services
 * the wiring holds.
 */
#include "BrevonEval/admin/admin_routes.h"

#include "BrevonEval/admin/audit_routes.h"
#include "BrevonEval/admin/model_routes.h"
#include "BrevonEval/admin/status_routes.h"
#include "BrevonEval/admin/update_routes.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/state/admin_bodies.h"
#include "BrevonEval/state/state_store.h"
#include "support/http/abort_error.h"
#include "support/json/json.h"

namespace brevon::admin {

namespace {

using http::Json;
using http::Request;
using http::Response;

// The body decoded as `Body`; a body that is not JSON or does not fit the record is a 400 of its own.
template <class Body>
Body decodeBody(const Request& request) {
    // Parsing stays outside the try, so whatever request.json() throws leaves unchanged; only a
    // DecodeError from fromJson is turned into the 400 below, with the decoder's text as its
    // message.
    Json json = request.json();
    try {
        return Body::fromJson(json);
    } catch (const json::DecodeError& error) {
        throw http::AbortError(400, error.what());
    }
}

// Gives the ":id" path segment to the revoke, rotate and delete handlers. It runs before the store
// call it feeds, so an empty id ends in a 400 and the store is not touched.
std::string keyID(const Request& request) {
    std::string id = request.parameter("id");
    if (id.empty()) {
        throw gateway::OpenAIAbort(400, "Missing API key id.", "invalid_request_error", "missing_api_key_id");
    }
    return id;
}

Json keysToJson(const std::vector<state::APIKeyPublic>& keys) {
    // Starts as an explicit array so that an empty key list is sent as [] and not as null.
    Json array = Json::array();
    for (const state::APIKeyPublic& key : keys) array.push_back(key.toJson());
    return array;
}

}  // namespace

void registerAdminRoutes(http::RouteGroup& group, const AdminWiring& wiring) {
    // Each handler captures this pointer by value and so shares ownership of the store; capturing
    // the wiring reference instead would tie the handlers to the caller's object.
    std::shared_ptr<state::ServerStateStore> store = wiring.stateStore;

    registerStatusRoutes(group, wiring);

    group.get("/keys", [store](Request&) { return Response::json(keysToJson(store->listAPIKeys())); });
    group.post("/keys", [store](Request& request) {
        auto body = decodeBody<state::CreateAPIKeyRequest>(request);
        return Response::json(store->createAPIKey(body.label, body.scopes).toJson());
    });
    group.post("/keys/:id/revoke",
               [store](Request& request) { return Response::json(store->revokeAPIKey(keyID(request)).toJson()); });
    group.post("/keys/:id/rotate",
               [store](Request& request) { return Response::json(store->rotateAPIKey(keyID(request)).toJson()); });
    group.del("/keys/:id", [store](Request& request) {
        store->deleteAPIKey(keyID(request));
        return Response::noContent();
    });

    group.get("/settings/logging", [store](Request&) { return Response::json(store->state().logging.toJson()); });
    group.put("/settings/logging", [store](Request& request) {
        auto body = decodeBody<state::UpdateLoggingSettingsRequest>(request);
        return Response::json(store->updateLogging(body).toJson());
    });

    group.get("/settings/preamble",
              [store](Request&) { return Response::json(state::OrgPreambleResponse{store->orgPreamble()}.toJson()); });
    group.put("/settings/preamble", [store](Request& request) {
        auto body = decodeBody<state::UpdateOrgPreambleRequest>(request);
        // The answer is built from what the store returns, not from the request body, so the
        // client sees the value the store reports after the update.
        return Response::json(state::OrgPreambleResponse{store->updateOrgPreamble(body.preamble)}.toJson());
    });

    registerAuditExportRoute(group, wiring.auditLogger, store);
    // Without a model manager the model routes are not registered at all, so the handlers need not
    // deal with a null one. The choice is made once, at registration.
    if (wiring.modelManager) registerModelRoutes(group, wiring.modelManager);

    if (wiring.updaterService) registerUpdateRoutes(group, wiring.updaterService);

    group.get("/network", [store](Request&) { return Response::json(store->effectiveNetworkPreferences().toJson()); });
    group.put("/network", [store](Request& request) {
        auto body = decodeBody<state::UpdateNetworkPreferencesRequest>(request);
        return Response::json(store->updateNetworkPreferences(body).toJson());
    });

    registerShutdownRoute(group);
}

}  // namespace brevon::admin
