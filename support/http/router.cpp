/*
 * Stores routes in a tree with one level per path segment and runs a matched route's handler
 * behind its middlewares. Groups only carry a prefix and a middleware list; registering through
 * one hands both to the router, which walks or grows the tree. A request passes the application's
 * middlewares first, then the lookup, then the route's own chain, and both chains use the same
 * runner. The tree has no lock, so registration must be over before requests are dispatched.
 */
#include "support/http/router.h"

#include <map>
#include <utility>

#include "support/check.h"
#include "support/http/abort_error.h"

namespace brevon::http {

namespace {

// The returned views point into the caller's text, which must outlive them. "/a//b/" gives "a" and
// "b"; "/" gives no segments and so means the root node.
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> segments;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto segment = path.substr(0, slash);
        if (!segment.empty()) segments.push_back(segment);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// Puts one slash at the seam: "/v1" with "keys" or "/keys" gives "/v1/keys". An empty path returns
// the prefix unchanged.
std::string joinPath(std::string_view prefix, std::string_view path) {
    std::string joined(prefix);
    if (!path.empty()) {
        if (joined.empty() || joined.back() != '/') joined += '/';
        joined += path.front() == '/' ? path.substr(1) : path;
    }
    return joined;
}

}  // namespace

Response runChain(const std::vector<Middleware>& middlewares, const Handler& handler, Request& request) {
    // Each link calls the middleware at `index` with a `next` that continues at index + 1.
    std::function<Response(std::size_t, Request&)> step = [&](std::size_t index, Request& current) -> Response {
        if (index == middlewares.size()) return handler(current);
        // Refers to `step` on this call's stack, so a middleware must not keep `next` after it
        // returns.
        Next next = [&step, index](Request& r) { return step(index + 1, r); };
        return middlewares[index](current, next);
    };
    return step(0, request);
}

struct Router::Node {
    // The transparent comparator lets lookup search by string_view without building a string.
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> parameter;
    std::string parameterName;

    struct Route {
        std::vector<Middleware> middlewares;
        Handler handler;
    };
    std::map<Method, Route> routes;
};

Router::Router() : rootNode_(std::make_unique<Node>()) {}
// Defined here because destroying the unique_ptr needs the complete Node type.
Router::~Router() = default;

RouteGroup Router::root() { return RouteGroup(*this, "", {}); }

void Router::add(Method method, std::string_view path, std::vector<Middleware> middlewares, Handler handler) {
    Node* node = rootNode_.get();
    for (auto segment : splitPath(path)) {
        if (segment.front() == ':') {
            std::string name(segment.substr(1));
            // The first route through a node fixes its parameter name: after "/keys/:id", adding
            // "/keys/:name/x" fails the check below.
            if (!node->parameter) {
                node->parameter = std::make_unique<Node>();
                node->parameterName = name;
            }
            BREVON_CHECK(node->parameterName == name, "routes disagree on the name of a path parameter");
            node = node->parameter.get();
        } else {
            auto& child = node->literals[std::string(segment)];
            if (!child) child = std::make_unique<Node>();
            node = child.get();
        }
    }
    bool added = node->routes.emplace(method, Node::Route{std::move(middlewares), std::move(handler)}).second;
    BREVON_CHECK(added, "a route is registered twice");
}

Response Router::dispatch(Request& request) const {
    auto segments = splitPath(request.path);
    // Depth-first: literal children before the parameter child, so "/keys/export" beats "/keys/:id".
    std::vector<std::pair<std::string, std::string>> bound;
    std::function<const Node*(const Node*, std::size_t)> match = [&](const Node* node, std::size_t i) -> const Node* {
        // A node that is only a prefix of longer routes is no match, so the search backtracks.
        // With "/a/b/c" and "/:x/b", the path "/a/b" fails under "a" and then matches with x =
        // "a".
        if (i == segments.size()) return node->routes.empty() ? nullptr : node;
        if (auto it = node->literals.find(segments[i]); it != node->literals.end()) {
            if (auto found = match(it->second.get(), i + 1)) return found;
        }
        if (node->parameter) {
            bound.emplace_back(node->parameterName, std::string(segments[i]));
            if (auto found = match(node->parameter.get(), i + 1)) return found;
            // Drops the binding of a failed branch so it can't reach the request.
            bound.pop_back();
        }
        return nullptr;
    };
    const Node* node = match(rootNode_.get(), 0);
    if (!node) throw AbortError(404, "Not Found");
    auto route = node->routes.find(request.method);
    if (route == node->routes.end()) throw AbortError(405, "Method Not Allowed");
    for (auto& [name, value] : bound) request.parameters[name] = std::move(value);
    return runChain(route->second.middlewares, route->second.handler, request);
}

RouteGroup::RouteGroup(Router& router, std::string prefix, std::vector<Middleware> middlewares)
    : router_(&router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}

void RouteGroup::on(Method method, std::string_view path, Handler handler) {
    router_->add(method, joinPath(prefix_, path), middlewares_, std::move(handler));
}

RouteGroup RouteGroup::group(std::string_view prefix, std::vector<Middleware> middlewares) const {
    std::vector<Middleware> combined = middlewares_;
    for (auto& middleware : middlewares) combined.push_back(std::move(middleware));
    return RouteGroup(*router_, joinPath(prefix_, prefix), std::move(combined));
}

Response Application::respond(Request& request) const {
    // The lookup runs innermost, so these middlewares also run for unknown paths and see the 404
    // or 405 as an exception from `next`.
    return runChain(
        middlewares_, [this](Request& r) { return router_.dispatch(r); }, request);
}

}  // namespace brevon::http
