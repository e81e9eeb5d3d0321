/*
 * Runs the fake daemon as a child process and talks to it over HTTP. The constructor works in a
 * fixed order: the admin password file, then the process, then an API key requested through the
 * admin route of the running server. Afterwards call() sends that key and admin() sends the
 * password, both to port_, while generationRecords() skips HTTP and reads the audit log from the
 * state directory. streamedCall() stands apart from the class and drives libcurl directly, so a
 * test can break off a response half-way.
 */
#include "tests/testing/fake_serve_host.h"

#include <curl/curl.h>

#include <cctype>
#include <stdexcept>
#include <thread>

#include "tests/testing/test_support.h"

namespace brevon::testing {

namespace fs = std::filesystem;

// The link resolves to the running test binary, so the fake daemon must lie in the same directory;
// the working directory does not matter.
fs::path fakeServeProgram() { return fs::read_symlink("/proc/self/exe").parent_path() / "brevon-serve-fake"; }

FakeServeHost::FakeServeHost(const fs::path& stateDir, std::map<std::string, std::string> environment,
                             const std::vector<std::string>& arguments, bool withKey)
    : stateDir_(stateDir) {
    // This has to be on disk before the process starts, and it is the same password that admin()
    // sends later.
    writeTextFile(stateDir / "admin.secret", kAdminPassword);
    // emplace leaves an existing entry alone, so a HOME given by the caller wins over this
    // default.
    environment.emplace("HOME", stateDir.parent_path().string());
    process_ = startOnFreePort(
        [&](std::uint16_t port) {
            std::vector<std::string> all = {"--state-dir", stateDir.string(), "--port", std::to_string(port)};
            all.insert(all.end(), arguments.begin(), arguments.end());
            // The log name carries the port, so a start on another port gets its own file: port
            // 8123 writes fake-8123.err beside the state directory.
            return std::make_unique<ServerProcess>(fakeServeProgram(), all,
                                                   stateDir.parent_path() / ("fake-" + std::to_string(port) + ".err"),
                                                   environment);
        },
        port_);
    if (process_->exitStatus()) throw std::runtime_error("brevon-serve-fake ended: " + process_->errorLog());
    if (withKey) {
        CurlReply created = admin("POST", "/admin/keys", R"({"label":"routes"})");
        if (created.status != 200) throw std::runtime_error("key creation failed: " + created.body);
        // The reply holds the key at its top level and the id inside "record"; keyRecord() later
        // finds the record by that id.
        key_ = created.json()["key"];
        keyID_ = created.json()["record"]["id"];
    }
}

CurlReply FakeServeHost::call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body) const {
    // Without a created key the request goes out with no bearer at all.
    return httpCall(port_, method, path, key_.empty() ? std::nullopt : std::optional<std::string>(key_), body);
}

CurlReply FakeServeHost::admin(const std::string& method, const std::string& path,
                               const std::optional<std::string>& body) const {
    return httpCall(port_, method, path, std::string(kAdminPassword), body);
}

void FakeServeHost::setAuditMode(const std::string& mode) const {
    // The mode is put into the JSON text unescaped, so it must not contain quotes or backslashes.
    CurlReply reply = admin("PUT", "/admin/settings/logging", R"({"mode":")" + mode + R"("})");
    if (reply.status != 200) throw std::runtime_error("logging settings failed: " + reply.body);
}

std::vector<json::Json> FakeServeHost::generationRecords() const {
    std::vector<json::Json> records;
    const fs::path file = stateDir_ / "audit.jsonl";
    if (!fs::exists(file)) return records;
    std::string text = readTextFile(file);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes the size
        // and the loop ends.
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            json::Json record = json::parse(std::string_view(text).substr(start, end - start), "audit line");
            // A record without an "endpoint" reads as an empty string and is therefore kept.
            const std::string endpoint = record.value("endpoint", "");
            if (!endpoint.starts_with("/admin")) records.push_back(std::move(record));
        }
        start = end + 1;
    }
    return records;
}

json::Json FakeServeHost::concurrency() const { return admin("GET", "/admin/concurrency").json(); }

json::Json FakeServeHost::keyRecord() const {
    for (const auto& record : admin("GET", "/admin/keys").json()) {
        if (record["id"] == keyID_) return record;
    }
    return {};
}

namespace {

struct StreamState {
    std::string body;
    std::optional<std::size_t> stopAfter;
    std::map<std::string, std::string>* headers = nullptr;
};

size_t appendStreamed(char* data, size_t size, size_t count, void* target) {
    auto* state = static_cast<StreamState*>(target);
    state->body.append(data, size * count);
    // The check follows the append, so the body can exceed the limit: with stopAfter 10 and pieces
    // of 8 bytes, the second piece stops the transfer at 16.
    if (state->stopAfter && state->body.size() >= *state->stopAfter) return 0;  // aborts, closing the connection
    return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* target) {
    auto* state = static_cast<StreamState*>(target);
    std::string line(data, size * count);
    // libcurl also passes the status line and the closing blank line here; having no colon, they
    // are dropped. A repeated header keeps its last value.
    if (auto colon = line.find(':'); colon != std::string::npos && state->headers != nullptr) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*state->headers)[name] = value;
    }
    return size * count;
}

}  // namespace

std::string streamedCall(std::uint16_t port, const std::string& path, const std::string& bearer,
                         const std::string& jsonBody, std::optional<std::size_t> stopAfter, long* status,
                         std::map<std::string, std::string>* headers) {
    StreamState state{{}, stopAfter, headers};
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    // libcurl keeps pointers to this list and to the request body without copying them, so both
    // must live until the transfer has ended.
    curl_slist* list = curl_slist_append(nullptr, ("Authorization: Bearer " + bearer).c_str());
    list = curl_slist_append(list, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, jsonBody.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendStreamed);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A transfer stopped through stopAfter ends here with a write error; the body collected until
    // then is still returned.
    curl_easy_perform(curl);
    // The status reads 0 when no response arrived.
    if (status != nullptr) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return state.body;
}

}  // namespace brevon::testing
