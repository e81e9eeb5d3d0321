#pragma once

// Who owns the TCP socket listening on a local port. The admin client asks before it sends the admin
// password: while the daemon is down, any local user could bind its port and collect the password.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace brevon::app {

class ListenerOwnerLookup {
public:
    virtual ~ListenerOwnerLookup() = default;
    // The owner uids of the listening sockets that a connection to 127.0.0.1:`port` may reach: those bound to
    // 127.0.0.1, 0.0.0.0, ::1, :: (or the IPv4-mapped forms of the first two) on that port. Empty when there
    // is none or the tables cannot be read.
    virtual std::vector<uid_t> listenerOwners(std::uint16_t port) const = 0;
};

// The kernel's socket tables, "/proc/net/tcp" and "/proc/net/tcp6" (a test names fixture files instead).
class ProcNetListenerOwnerLookup final : public ListenerOwnerLookup {
public:
    ProcNetListenerOwnerLookup();
    explicit ProcNetListenerOwnerLookup(std::vector<std::filesystem::path> tables);
    std::vector<uid_t> listenerOwners(std::uint16_t port) const override;

private:
    std::vector<std::filesystem::path> tables_;
};

// The owners found in the text of one table in the kernel's format; lines that do not parse are skipped.
std::vector<uid_t> listenerOwnersInTable(std::string_view table, std::uint16_t port);

}  // namespace brevon::app
