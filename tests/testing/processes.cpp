/*
 * Runs programs as child processes, reaches them over loopback HTTP with libcurl, and reads /proc
 * to learn which process holds a port. ServeDaemon gives startOnFreePort a callback that builds a
 * ServerProcess; the loop picks a port, starts the child and polls until that child listens and
 * /healthz answers 200. waitForExit is the one place that stores the exit status, and the
 * destructor, wait and the retry decision all read it from there.
 */
#include "tests/testing/processes.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/testing/test_support.h"

namespace brevon::testing {

namespace fs = std::filesystem;

// The link names the running test binary, so the result does not depend on the working directory.
fs::path serverProgram() {
    // build/tests/<group>_tests → build/BrevonEval/brevon-server
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "BrevonEval" / "brevon-server";
}

namespace {

// Probes a port by binding a socket and closing it at once, so nothing stays reserved afterwards.
// Port 0 lets the kernel choose, and `bound`, when given, receives the choice.
bool bindsOnLoopback(std::uint16_t port, std::uint16_t* bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // getsockname replaces the requested port in `address` with the real one, which matters for
    // port 0; it is skipped when bind fails.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (ok && bound) *bound = ntohs(address.sin_port);
    return ok;
}

// The first port of the range the kernel hands out to outgoing connections (32768 when unreadable).
unsigned firstEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0;
    return range >> first ? first : 32768;
}

}  // namespace

std::uint16_t freeLoopbackPort() {
    // Below the ephemeral range, so that no outgoing connection (of this test or a neighbour) takes the
    // port before the server binds it; neighbours pick at random, so they rarely meet either.
    constexpr unsigned kLowest = 12000;
    // The cap keeps end - 1 at 65535 or less, so the cast to 16 bits below loses nothing. With the
    // default of 32768 the picks run from 12000 to 32767.
    const unsigned end = std::min(firstEphemeralPort(), 65536u);
    // A range that starts at 13000 or lower leaves too few ports to pick from, so the kernel
    // chooses instead.
    if (end > kLowest + 1000) {
        // One generator per thread needs no lock; the process id in the seed helps parallel test
        // programs draw different ports.
        thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<unsigned> pick(kLowest, end - 1);
        for (int attempt = 0; attempt < 64; ++attempt) {
            const auto port = static_cast<std::uint16_t>(pick(random));
            if (bindsOnLoopback(port, nullptr)) return port;
        }
    }
    // Reached when the range is too small or 64 picks were all taken.
    std::uint16_t port = 0;
    if (!bindsOnLoopback(0, &port)) throw std::runtime_error("no free loopback port");
    return port;
}

ServerProcess::ServerProcess(const std::vector<std::string>& arguments, fs::path errorLog,
                             std::map<std::string, std::string> environment)
    : ServerProcess(serverProgram(), arguments, std::move(errorLog), std::move(environment)) {}

ServerProcess::ServerProcess(const fs::path& program, const std::vector<std::string>& arguments, fs::path errorLog,
                             std::map<std::string, std::string> environment)
    : errorLog_(std::move(errorLog)) {
    // emplace keeps an entry that is already there, so the caller's PATH, HOME and sanitizer
    // options win over these defaults.
    environment.emplace("PATH", "/usr/bin:/bin");
    if (const char* home = std::getenv("HOME")) environment.emplace("HOME", home);
    // A sanitizer build's server reports where the test's own process does (scripts/tsan collects them).
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) environment.emplace(name, value);
    }
    std::vector<std::string> argumentTexts = {program.string()};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> pairs;
    for (const auto& [name, value] : environment) pairs.push_back(name + "=" + value);
    // The pointers refer into the strings above, so both vectors must be complete first: growing
    // them later could move short strings and leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (auto& text : argumentTexts) argv.push_back(text.data());
    for (auto& pair : pairs) envp.push_back(pair.data());
    // execve finds the end of both arrays by a null pointer.
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    // The arrays are built before the fork because the child of a threaded process may make only
    // async-signal-safe calls until execve, which rules out allocating memory.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child returns from here only by execve or _exit. If execve fails, status 127 reports it,
    // and _exit keeps the test's own exit handlers and buffered output from running a second time.
    if (pid_ == 0) {
        int err = ::open(errorLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(err, STDERR_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

ServerProcess::~ServerProcess() {
    // A stored exit status means the process was already reaped and its id may belong to another
    // one, so it must not be killed. Otherwise waitpid after the kill leaves no zombie behind.
    if (pid_ > 0 && !exitStatus_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void ServerProcess::signal(int signalNumber) const { ::kill(pid_, signalNumber); }

bool ServerProcess::waitForExit(std::chrono::milliseconds limit) {
    if (exitStatus_) return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    // The test comes before the clock, so a limit of zero still checks once.
    do {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs. Success reaps the child, so the
        // status has to be kept: it cannot be fetched again.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// -2 cannot be mistaken for an exit code (0 to 255) or for the -1 of a signal.
int ServerProcess::wait() { return waitForExit(std::chrono::seconds(30)) ? *exitStatus_ : -2; }

std::string ServerProcess::errorLog() const {
    std::error_code ignored;
    // The child creates the file itself, so just after the start there may be none yet.
    return fs::exists(errorLog_, ignored) ? readTextFile(errorLog_) : std::string();
}

std::string CurlReply::errorCode() const {
    const json::Json body = json();
    // Each check protects the next, so an `error` that is a plain string also gives "".
    if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return "";
    return body["error"].value("code", "");
}

namespace {

// libcurl may deliver a body in several parts, hence the append. Returning any other count than
// the one received would abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Called once per header line. "Content-Type: text/plain\r\n" is stored as "content-type" with
// "text/plain"; a line without a colon, such as the status line, is passed over, and a repeated
// name keeps its last value.
size_t appendHeader(char* data, size_t size, size_t count, void* target) {
    std::string line(data, size * count);
    if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // tolower is undefined for negative values, so the character goes through unsigned char.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // For a value of only "\r\n" the search gives npos, npos + 1 wraps to 0, and the whole
        // value is erased.
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(target))[name] = value;
    }
    return size * count;
}

}  // namespace

// A failed transfer does not throw: status stays 0, so callers can poll a server that is still
// starting.
CurlReply httpCall(std::uint16_t port, const std::string& method, const std::string& path,
                   const std::optional<std::string>& bearer, const std::optional<std::string>& jsonBody) {
    CurlReply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_slist* headers = nullptr;
    if (bearer) headers = curl_slist_append(headers, ("Authorization: Bearer " + *bearer).c_str());
    if (jsonBody) headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl keeps the pointer without copying and takes the length up to the first zero byte;
    // `jsonBody` outlives the call.
    if (jsonBody) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, jsonBody->c_str());
    // The list is not copied either, so it is freed only after the transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Keeps libcurl from using signals for its timeouts, which would be unsound in a threaded
    // test.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

bool listensOn(pid_t pid, std::uint16_t port) {
    // The inodes of the listening sockets on the port (state 0A), from the tables of the process's
    // network namespace; then whether one of them is among the process's open files.
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    // An IPv6 socket that also accepts IPv4 is listed only in the second table.
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode)) {
                continue;
            }
            // The local address is written as hexadecimal address:port, so port 12000 ends in
            // ":2EE0".
            const auto colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos &&
                std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
                // Written the way the links under /proc/<pid>/fd read, so the two compare as text.
                inodes.insert("socket:[" + inode + "]");
            }
        }
    }
    if (inodes.empty()) return false;
    std::error_code ec;
    // If the process is gone, `ec` is set and the loop has no entries.
    for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
        // A descriptor closed since the listing gives an empty path, which matches nothing.
        std::error_code linkError;
        if (inodes.contains(fs::read_symlink(entry.path(), linkError).string())) return true;
    }
    return false;
}

std::unique_ptr<ServerProcess> startOnFreePort(
    const std::function<std::unique_ptr<ServerProcess>(std::uint16_t port)>& start, std::uint16_t& port) {
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        // Written to the caller's variable on each attempt, so it always belongs to the process
        // returned.
        port = freeLoopbackPort();
        std::unique_ptr<ServerProcess> process = start(port);
        // Bounded, so a server that never listens fails the test instead of hanging it.
        for (int poll = 0; poll < 600; ++poll) {
            if (listensOn(process->pid(), port) && httpCall(port, "GET", "/healthz").status == 200) return process;
            // This wait also paces the loop: 600 polls of 50 ms give a server about 30 seconds,
            // plus the time of the requests.
            if (process->waitForExit(std::chrono::milliseconds(50))) break;
        }
        // Only an ended process whose log names this very port is retried; any other outcome goes
        // back to the caller, as does the fifth attempt.
        const bool portTaken =
            process->exitStatus() &&
            process->errorLog().find(":" + std::to_string(port) + ": Address already in use") != std::string::npos;
        if (!portTaken || attempt == kAttempts) return process;
    }
}

ServeDaemon::ServeDaemon(const fs::path& stateDir, const std::vector<std::string>& extraArguments,
                         std::map<std::string, std::string> environment) {
    // Set before ServerProcess adds its defaults, so the daemon gets the folder above its state
    // directory as HOME, not the tester's own.
    environment.emplace("HOME", stateDir.parent_path().string());
    process_ = startOnFreePort(
        [&](std::uint16_t port) {
            // Runs once per attempt, so the arguments are rebuilt with the new port, and the port
            // in the log's name keeps attempts on different ports apart.
            std::vector<std::string> arguments = {"serve",  "--skip-model-load", "--state-dir", stateDir.string(),
                                                  "--port", std::to_string(port)};
            arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
            return std::make_unique<ServerProcess>(
                arguments, stateDir.parent_path() / ("serve-" + std::to_string(port) + ".err"), environment);
        },
        port_);
}

// Gives -2 if the daemon is still running after 30 seconds; the destructor then kills it.
int ServeDaemon::terminate() {
    process_->signal(SIGTERM);
    return process_->wait();
}

}  // namespace brevon::testing
