#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/http/message.h"

namespace brevon::http {

using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
// A middleware gets the request and the rest of the chain; it may answer itself, call `next` and change
// its response, or throw.
using Middleware = std::function<Response(Request&, const Next&)>;

// Runs `handler` behind `middlewares`, the first one outermost.
Response runChain(const std::vector<Middleware>& middlewares, const Handler& handler, Request& request);

class Router;

// Registers routes under a path prefix behind a list of middlewares (the enclosing groups' first).
class RouteGroup {
public:
    void on(Method method, std::string_view path, Handler handler);
    void get(std::string_view path, Handler handler) { on(Method::Get, path, std::move(handler)); }
    void post(std::string_view path, Handler handler) { on(Method::Post, path, std::move(handler)); }
    void put(std::string_view path, Handler handler) { on(Method::Put, path, std::move(handler)); }
    void patch(std::string_view path, Handler handler) { on(Method::Patch, path, std::move(handler)); }
    void del(std::string_view path, Handler handler) { on(Method::Delete, path, std::move(handler)); }

    // A nested group: `prefix` may be empty (only middlewares added).
    RouteGroup group(std::string_view prefix, std::vector<Middleware> middlewares = {}) const;

private:
    friend class Router;
    RouteGroup(Router& router, std::string prefix, std::vector<Middleware> middlewares);

    Router* router_;
    std::string prefix_;
    std::vector<Middleware> middlewares_;
};

// Routes by method and path pattern. Patterns are "/"-separated segments, literal or ":name" (any one
// segment, stored as a request parameter). Empty segments are ignored, so "/a/" matches "/a". Literal
// segments win over parameters. Registration happens before serving; lookup is then read-only.
class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // The root group: no prefix, no middlewares.
    RouteGroup root();

    void on(Method method, std::string_view path, Handler handler) { root().on(method, path, std::move(handler)); }
    void get(std::string_view path, Handler handler) { root().get(path, std::move(handler)); }
    void post(std::string_view path, Handler handler) { root().post(path, std::move(handler)); }
    RouteGroup group(std::string_view prefix, std::vector<Middleware> middlewares = {}) {
        return root().group(prefix, std::move(middlewares));
    }

    // Finds the route, fills the request's parameters and runs the route's middlewares and handler. Throws
    // AbortError 404 "Not Found" when no route has the path and 405 "Method Not Allowed" when routes have
    // the path but not the method.
    Response dispatch(Request& request) const;

private:
    friend class RouteGroup;
    void add(Method method, std::string_view path, std::vector<Middleware> middlewares, Handler handler);

    struct Node;
    std::unique_ptr<Node> rootNode_;
};

// The application: global middlewares (in the order added, the first outermost) in front of the router.
class Application {
public:
    void use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }
    Router& routes() { return router_; }

    // Runs the request through the global middlewares and the router. Throws what they throw.
    Response respond(Request& request) const;

private:
    std::vector<Middleware> middlewares_;
    Router router_;
};

}  // namespace brevon::http
