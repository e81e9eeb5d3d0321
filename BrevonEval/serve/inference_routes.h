#pragma once

#include <string>
#include <vector>

#include "support/http/router.h"

namespace brevon::serve {

// The model names offered while no model snapshot runs (model loading skipped).
std::vector<std::string> fixedModelNames();

http::Response healthHandler(http::Request& request);
// GET /v1/models: an OpenAI model list of the offered names.
http::Response listModelsHandler(http::Request& request);
// GET /api/tags: the one served model in the Ollama tags format.
http::Response ollamaTagsHandler(http::Request& request);

// Registers the five inference routes in serve's order: the listing routes on `api`, the generating routes
// on `inference` (the same group plus the scope check). Without a loaded model the generating routes
// answer 503.
void registerInferenceRoutes(http::RouteGroup& api, http::RouteGroup& inference);

}  // namespace brevon::serve
