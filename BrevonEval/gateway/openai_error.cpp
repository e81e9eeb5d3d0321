/*
 * Maps a thrown exception to an HTTP response with an OpenAIError body. The middleware runs the
 * rest of the chain and passes what it catches to the converter, which rethrows it so that catch
 * clauses can sort it by type.
 */
#include "BrevonEval/gateway/openai_error.h"

#include <utility>

namespace brevon::gateway {

http::Response openAIErrorResponse(std::exception_ptr error) {
    try {
        // `error` must not be null, since rethrowing a null exception_ptr is undefined. Handlers
        // are tried in order, so specific types must stay ahead of general ones.
        std::rethrow_exception(error);
    } catch (const OpenAIAbort& abort) {
        http::Response response = http::Response::json(abort.body().toJson(), abort.status());
        if (abort.retryAfterSeconds()) {
            response.headers.set("Retry-After", std::to_string(*abort.retryAfterSeconds()));
        }
        return response;
    } catch (const http::AbortError& abort) {
        // The status picks the type: 404 gives "invalid_request_error", 503 gives "server_error".
        OpenAIErrorBody body{abort.reason(), abort.status() < 500 ? "invalid_request_error" : "server_error",
                             std::nullopt};
        if (auto coded = dynamic_cast<const OpenAIErrorCoded*>(&abort)) {
            body.code = coded->openAIErrorCode();
        }
        return http::Response::json(OpenAIError{std::move(body)}.toJson(), abort.status());
    } catch (const Error& failure) {
        const http::ErrorRendering& row = http::errorRendering(failure.errorKind());
        // A fixed text in the row replaces what(), so the exception's own words reach the client
        // only for kinds without one.
        OpenAIErrorBody body{row.fixedMessage ? row.fixedMessage : failure.what(), row.type,
                             row.fixedCode ? std::optional<std::string>(row.fixedCode) : failure.code()};
        return http::Response::json(OpenAIError{std::move(body)}.toJson(), row.status);
    } catch (...) {
        const http::ErrorRendering& row = http::errorRendering(ErrorKind::internal);
        OpenAIError body{{row.fixedMessage, row.type, row.fixedCode}};
        return http::Response::json(body.toJson(), row.status);
    }
}

http::Response openAIErrorMiddleware(http::Request& request, const http::Next& next) {
    try {
        return next(request);
    } catch (...) {
        return openAIErrorResponse(std::current_exception());
    }
}

}  // namespace brevon::gateway
