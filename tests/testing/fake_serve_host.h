#pragma once

// brevon-serve-fake (the serve daemon with a scripted engine) as a child process on a free loopback port,
// with an admin password and one API key, for tests of the inference routes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/testing/processes.h"

namespace brevon::testing {

// build/tests/brevon-serve-fake.
std::filesystem::path fakeServeProgram();

class FakeServeHost {
public:
    static constexpr const char* kAdminPassword = "admin-pw-fake";

    // `environment` holds the BREVON_FAKE_* script; `arguments` are further serve options. Unless
    // `withKey` is false, an API key with the inference scope is created (key()).
    FakeServeHost(const std::filesystem::path& stateDir, std::map<std::string, std::string> environment,
                  const std::vector<std::string>& arguments = {}, bool withKey = true);

    std::uint16_t port() const { return port_; }
    const std::string& key() const { return key_; }
    const std::string& keyID() const { return keyID_; }
    std::string errorLog() const { return process_->errorLog(); }
    const std::filesystem::path& stateDir() const { return stateDir_; }

    CurlReply call(const std::string& method, const std::string& path,
                   const std::optional<std::string>& body = std::nullopt) const;
    CurlReply admin(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt) const;
    // PUT /admin/settings/logging with this mode.
    void setAuditMode(const std::string& mode) const;
    // The lines of audit.jsonl written for generations (the admin middleware's lines left out).
    std::vector<json::Json> generationRecords() const;
    json::Json concurrency() const;
    // The created key's public record.
    json::Json keyRecord() const;

private:
    std::filesystem::path stateDir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ServerProcess> process_;
    std::string key_;
    std::string keyID_;
};

// A streamed POST read piece by piece; stops (closing the connection) once `stopAfter` bytes have come, when
// given. Returns the body received.
std::string streamedCall(std::uint16_t port, const std::string& path, const std::string& bearer,
                         const std::string& jsonBody, std::optional<std::size_t> stopAfter = std::nullopt,
                         long* status = nullptr, std::map<std::string, std::string>* headers = nullptr);

}  // namespace brevon::testing
