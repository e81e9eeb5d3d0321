#pragma once

// The brevon-server program as a child process, and a libcurl client for the daemon it serves, so tests
// that drive the real program share one way of starting, reaching and stopping it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/json/json.h"

namespace brevon::testing {

// The brevon-server program of this build (build/BrevonEval/brevon-server).
std::filesystem::path serverProgram();

// A loopback port that was free a moment ago, outside the range of outgoing connections' local ports.
std::uint16_t freeLoopbackPort();

// A child process running `serverProgram()` with the given arguments and exactly the given environment
// (PATH and HOME are added when absent); its standard error goes to `errorLog`, its output to /dev/null.
// Killed with SIGKILL when still running at destruction.
class ServerProcess {
public:
    ServerProcess(const std::vector<std::string>& arguments, std::filesystem::path errorLog,
                  std::map<std::string, std::string> environment = {});
    // The same for another program of this build.
    ServerProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  std::filesystem::path errorLog, std::map<std::string, std::string> environment = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signalNumber) const;
    // True once the process has ended, polling for at most `limit`.
    bool waitForExit(std::chrono::milliseconds limit);
    // The exit status (-1 when ended by a signal), waiting for at most 30 seconds; -2 if it has not ended.
    int wait();
    std::optional<int> exitStatus() const { return exitStatus_; }
    std::string errorLog() const;

private:
    std::filesystem::path errorLog_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

struct CurlReply {
    long status = 0;  // 0: the server could not be reached
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    json::Json json() const { return json::parse(body, "reply body"); }
    // The `error.code` of an error body, or "" when absent.
    std::string errorCode() const;
};

// One request to 127.0.0.1:port with an optional bearer secret and JSON body; 30-second limit.
CurlReply httpCall(std::uint16_t port, const std::string& method, const std::string& path,
                   const std::optional<std::string>& bearer = std::nullopt,
                   const std::optional<std::string>& jsonBody = std::nullopt);

// True when process `pid` itself holds a socket listening on loopback port `port`.
bool listensOn(pid_t pid, std::uint16_t port);

// A server started by `start(port)` on a free loopback port, ready once that process listens there and
// /healthz answers, or ended; the port chosen is stored in `port`. A port can be taken between
// freeLoopbackPort() and the server's bind (a neighbouring test's server may bind it first, or, where the
// port came from the ephemeral range, any program's outgoing connection): a server that ends with "Address
// already in use" is started again on another port, and a neighbour's server on the same port is never
// taken for this one.
std::unique_ptr<ServerProcess> startOnFreePort(
    const std::function<std::unique_ptr<ServerProcess>(std::uint16_t port)>& start, std::uint16_t& port);

// `brevon-server serve --skip-model-load --state-dir D --port P [extra...]` on a free port, ready once
// it listens there and /healthz answers (or the process has ended).
class ServeDaemon {
public:
    ServeDaemon(const std::filesystem::path& stateDir, const std::vector<std::string>& extraArguments = {},
                std::map<std::string, std::string> environment = {});

    std::uint16_t port() const { return port_; }
    ServerProcess& process() { return *process_; }
    std::string errorLog() const { return process_->errorLog(); }
    CurlReply call(const std::string& method, const std::string& path,
                   const std::optional<std::string>& bearer = std::nullopt,
                   const std::optional<std::string>& jsonBody = std::nullopt) const {
        return httpCall(port_, method, path, bearer, jsonBody);
    }
    // Sends SIGTERM and returns the exit status.
    int terminate();

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<ServerProcess> process_;
};

}  // namespace brevon::testing
