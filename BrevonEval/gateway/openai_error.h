#pragma once

#include <exception>

#include "support/http/openai_error.h"
#include "support/http/router.h"

namespace brevon::gateway {

// The error types live in the HTTP layer, below every layer that throws them.
using http::OpenAIAbort;
using http::OpenAIError;
using http::OpenAIErrorBody;
using http::OpenAIErrorCoded;

// The response for a thrown error, by the first rule that matches:
// 1. an OpenAIAbort: its status and body as built, plus "Retry-After" when it carries one;
// 2. another abort error: its status and reason, the type by status, the code from OpenAIErrorCoded;
// 3. another brevon::Error: the row of its kind in http::errorRendering (status, type; the description and
//    its own code for client failures, a fixed text and "internal_error" for failures of the server);
// 4. anything else: 500 "Internal server error." with code "internal_error".
http::Response openAIErrorResponse(std::exception_ptr error);

// The global middleware that turns whatever the rest of the chain throws into an error response; responses
// that are returned pass unchanged.
http::Response openAIErrorMiddleware(http::Request& request, const http::Next& next);

}  // namespace brevon::gateway
