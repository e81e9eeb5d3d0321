#include "BrevonEval/serve/inference_routes.h"

#include "BrevonEval/gateway/openai_error.h"
#include "support/time/time.h"

namespace brevon::serve {

namespace {

using http::Json;

[[noreturn]] void modelNotLoaded(const char* message) { throw gateway::OpenAIAbort(503, message, "server_error"); }

}  // namespace

std::vector<std::string> fixedModelNames() { return {"brevon", "brevon-latest-visible", "brevon-vantrel-8b"}; }

http::Response healthHandler(http::Request&) { return http::Response::json(Json{{"status", "ok"}}); }

http::Response listModelsHandler(http::Request&) {
    Json data = Json::array();
    for (const std::string& name : fixedModelNames()) {
        data.push_back(Json{{"id", name}, {"object", "model"}, {"created", 0}, {"owned_by", "brevon"}});
    }
    return http::Response::json(Json{{"object", "list"}, {"data", std::move(data)}});
}

http::Response ollamaTagsHandler(http::Request&) {
    Json details = {{"parent_model", "Qwen3-8B"},         {"format", "mlx"},        {"family", "qwen3"},
                    {"families", Json::array({"qwen3"})}, {"parameter_size", "8B"}, {"quantization_level", "1bit"}};
    Json model = {{"name", "brevon"}, {"model", "brevon"},  {"modified_at", timefmt::nowISO8601WithFractionalSeconds()},
                  {"size", 0},        {"digest", "brevon"}, {"details", std::move(details)}};
    return http::Response::json(Json{{"models", Json::array({std::move(model)})}});
}

void registerInferenceRoutes(http::RouteGroup& api, http::RouteGroup& inference) {
    api.get("/v1/models", listModelsHandler);
    inference.post("/v1/chat/completions", [](http::Request&) -> http::Response {
        modelNotLoaded("Model not loaded (--skip-model-load was set).");
    });
    api.get("/api/tags", ollamaTagsHandler);
    inference.post("/api/chat", [](http::Request&) -> http::Response { modelNotLoaded("Model not loaded."); });
    inference.post("/api/generate", [](http::Request&) -> http::Response { modelNotLoaded("Model not loaded."); });
}

}  // namespace brevon::serve
