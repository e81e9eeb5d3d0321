// The listener-owner check: the kernel table parser on fixture text, the admin client with an injected
// table, and (as root) a real listener of another user.

#include "BrevonServer/core/listener_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "BrevonServer/core/daemon_client.h"
#include "tests/BrevonServer/testing/run_task.h"
#include "tests/BrevonServer/testing/scripted_peer.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

using testing::PeerAnswer;
using testing::PeerRequest;
using testing::runTask;
using testing::ScriptedPeer;

// Stands above the IPv4 fixture rows. Every fixture table but the empty one starts with a heading,
// so the parser has to pass over a first line that names no owner.
constexpr const char* kHeading4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// The IPv6 counterpart, with wider address columns for addresses of 32 hexadecimal digits.
constexpr const char* kHeading6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// One table line: address and port in the kernel's hexadecimal, state, uid.
std::string line(const std::string& local, const std::string& state, int uid) {
    // The length tells the two families apart: "0100007F:2CAA" has 8 + 1 + 4 = 13 characters, an
    // IPv6 entry 32 + 1 + 4 = 37. The remote end is all zeros in the matching width.
    const std::string remote = local.size() > 13 ? "00000000000000000000000000000000:0000" : "00000000:0000";
    // The uid is the eighth field when the row is split at spaces, though its name is the tenth in
    // the heading: the row joins the two queue sizes with a colon, and likewise the timer and its
    // expiry.
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + " 0 12345 1 0000000000000000 100 0 0 10 0\n";
}

TEST(ListenerOwnerTest, TableLinesThatAConnectionTo127001CanReach) {
    // Port 11434 is 2CAA.
    struct Case {
        const char* name;
        std::string table;
        // Compared as a vector, so the order of the rows matters: the case with two listeners
        // expects 1000 before 65534.
        std::vector<uid_t> owners;
    };
    // These are std::string so that a literal can be appended with +, as the case with the garbage
    // line does; two plain literals cannot be added.
    const std::string h4 = kHeading4;
    const std::string h6 = kHeading6;
    const std::vector<Case> cases = {
        {"127.0.0.1 listening", h4 + line("0100007F:2CAA", "0A", 1000), {1000}},
        {"0.0.0.0 listening", h4 + line("00000000:2CAA", "0A", 0), {0}},
        {"an established connection, not a listener", h4 + line("0100007F:2CAA", "01", 1000), {}},
        {"another port", h4 + line("0100007F:2CAB", "0A", 1000), {}},
        {"another address", h4 + line("0101A8C0:2CAA", "0A", 1000), {}},
        {"127.0.0.2 is not the address connected to", h4 + line("0200007F:2CAA", "0A", 1000), {}},
        {"::1", h6 + line("00000000000000000000000001000000:2CAA", "0A", 1001), {1001}},
        {"::", h6 + line("00000000000000000000000000000000:2CAA", "0A", 1002), {1002}},
        {"::ffff:127.0.0.1", h6 + line("0000000000000000FFFF00000100007F:2CAA", "0A", 1003), {1003}},
        {"::ffff:0.0.0.0", h6 + line("0000000000000000FFFF000000000000:2CAA", "0A", 1005), {1005}},
        {"another IPv6 address", h6 + line("000080FE000000000000000001000000:2CAA", "0A", 1004), {}},
        {"two listeners", h4 + line("0100007F:2CAA", "0A", 1000) + line("00000000:2CAA", "0A", 65534), {1000, 65534}},
        {"lines that do not parse are skipped",
         h4 + "garbage\n   1: 0100007F:ZZZZ 00000000:0000 0A 0 0 0 7\n" + line("0100007F:2CAA", "0A", 7),
         {7}},
        {"an empty table", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listenerOwnersInTable(c.table, 11434), c.owners);
    }
}

// The peer listens from this very process, so the real kernel tables must give exactly one owner,
// the effective uid.
TEST(ListenerOwnerTest, TheKernelTablesShowAListenerOfOurOwn) {
    ScriptedPeer peer([](const PeerRequest&) { return PeerAnswer{200, ""}; });
    const std::vector<uid_t> owners = ProcNetListenerOwnerLookup().listenerOwners(peer.port());
    EXPECT_EQ(owners, std::vector<uid_t>{geteuid()});
    // A table that cannot be opened gives no owners and no exception.
    EXPECT_TRUE(ProcNetListenerOwnerLookup({"/nonexistent/tcp"}).listenerOwners(peer.port()).empty());
}

// A table file that says `uid` listens on the peer's port.
std::filesystem::path tableFile(const brevon::testing::TempDir& dir, std::uint16_t port, uid_t uid) {
    // A port has at most four hexadecimal digits, so five bytes with the terminator. The zero
    // padding keeps the kernel's fixed width: port 80 becomes 0050.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", port);
    // The name is fixed, so a second call with the same directory writes to the same path, and a
    // lookup built on the first call points at the new table as well.
    const std::filesystem::path path = dir / "tcp";
    brevon::testing::writeTextFile(path, std::string(kHeading4) + line(std::string("0100007F:") + hex, "0A", uid));
    return path;
}

// Two clients talk to the same peer with the same password; only the uid in their fixture tables
// differs. This isolates the owner check from everything else that could stop a request.
TEST(ListenerOwnerTest, TheClientSendsThePasswordOnlyToAListenerOfItsOwnUser) {
    ScriptedPeer peer([](const PeerRequest&) { return PeerAnswer{200, R"({"maxLength": 2000})"}; });
    brevon::testing::TempDir dir;
    // Must differ from the uid the test runs as: root takes 65534, everyone else takes 0.
    const uid_t other = geteuid() == 0 ? 65534 : 0;

    DaemonClient::Configuration foreign;
    foreign.listeners = std::make_shared<ProcNetListenerOwnerLookup>(
        std::vector<std::filesystem::path>{tableFile(dir, peer.port(), other)});
    DaemonClient client(peer.url(), "pw", foreign);
    // Caught by hand because both the kind and the full message are checked. Without an exception
    // FAIL ends the test here.
    try {
        runTask(client.orgPreamble());
        FAIL() << "the password was sent";
    } catch (const DaemonClientError& error) {
        EXPECT_EQ(error.kind(), DaemonClientError::Kind::notReachable);
        EXPECT_EQ(std::string(error.what()),
                  "Brevon Halcyra is not reachable: the listener on 127.0.0.1:" + std::to_string(peer.port()) +
                      " belongs to another user; the admin password was not sent");
    }
    // Counting connections is stricter than counting requests: the refusal has to come before the
    // client even connects.
    EXPECT_EQ(peer.connections(), 0);
    // The health probe carries no password and is not checked; nor is a request without a password.
    EXPECT_TRUE(runTask(client.isHealthy()));
    // The foreign table stays in place, so the request that follows succeeds only because there is
    // no password left to protect.
    client.setAdminSecret(std::nullopt);
    EXPECT_EQ(runTask(client.orgPreamble()).maxLength, 2000);
    // The health probe and the request without a password. The refused call left no trace.
    EXPECT_EQ(peer.requests().size(), 2U);

    // The app's own uid: the request goes out.
    DaemonClient::Configuration own;
    own.listeners = std::make_shared<ProcNetListenerOwnerLookup>(
        std::vector<std::filesystem::path>{tableFile(dir, peer.port(), geteuid())});
    DaemonClient ownClient(peer.url(), "pw", own);
    EXPECT_EQ(runTask(ownClient.orgPreamble()).maxLength, 2000);
    // The last request is the one from ownClient, and it is the only one here that may carry the
    // password.
    EXPECT_EQ(peer.requests().back().headers.at("authorization"), "Bearer pw");
}

// A child process that listens on 127.0.0.1 as the user nobody and reports on `report` whether anything
// connected to it.
class ForeignListener {
public:
    // Two pipes link parent and child: `ready` brings the port once the socket listens, `report`
    // brings one byte about connections. If anything fails on the way, port_ stays 0, and the test
    // checks that before it goes on.
    ForeignListener() {
        int ready[2];
        int report[2];
        if (pipe(ready) != 0 || pipe(report) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(report[0]);
            // The kernel's tables show the uid that created the socket.
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            // No port was set in the address, so bind picks a free one and getsockname reads it
            // back.
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                _exit(2);
            }
            const std::uint16_t port = ntohs(address.sin_port);
            // Written only after listen succeeded, so a parent that has read the port can connect
            // at once.
            if (write(ready[1], &port, sizeof port) != sizeof port) _exit(3);
            pollfd waiting{fd, POLLIN, 0};
            // A listening socket becomes readable when a connection is waiting. It is never
            // accepted or answered, so a client that gets this far has to run into its own time
            // limit.
            const char seen = poll(&waiting, 1, 30000) > 0 ? 'c' : '-';
            if (write(report[1], &seen, 1) != 1) _exit(4);
            // _exit, here and on the error paths, keeps the child from running the exit handlers
            // and static destructors it inherited from the test program.
            _exit(0);
        }
        // The parent must drop its copies of the write ends. Otherwise a child that dies before
        // writing would leave the reads here and in connected() waiting forever instead of seeing
        // the end of the pipe.
        close(ready[1]);
        close(report[1]);
        if (read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        close(ready[0]);
        report_ = report[0];
    }
    ~ForeignListener() {
        // The guard matters because kill with pid -1 addresses every process it may signal. The
        // child is killed before the wait, which could otherwise last the 30 seconds of its poll.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) close(report_);
    }
    std::uint16_t port() const { return port_; }
    // Whether a connection had come by the time of the call.
    bool connected() {
        // Call this once, on a listener that started: pid_ goes to kill unchecked. With the child
        // gone, the read below finds either the byte it wrote or the end of the pipe, so it cannot
        // block. The -1 left in pid_ tells the destructor that there is nothing more to reap.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        char seen = '-';
        return read(report_, &seen, 1) == 1 && seen == 'c';
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    std::uint16_t port_ = 0;
};

TEST(ListenerOwnerTest, ARealListenerOfAnotherUserGetsNoRequest) {
    // Only root can switch the child to another uid.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user; the table fixtures cover the rest";
    ForeignListener listener;
    ASSERT_NE(listener.port(), 0);
    // No configuration is passed, so the client uses its default lookup and not a fixture.
    DaemonClient client(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(listener.port())), "pw");
    try {
        runTask(client.status());
        FAIL() << "the password was sent";
    } catch (const DaemonClientError& error) {
        EXPECT_NE(std::string(error.what()).find("belongs to another user; the admin password was not sent"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(listener.connected());

    // The same listener, unseen by the check, does get the request: the probe above could have seen one.
    ForeignListener unseen;
    DaemonClient::Configuration blind;
    // With no tables to read, the lookup finds no owner, and the client sends the request: an
    // unknown owner is not treated as a foreign one.
    blind.listeners = std::make_shared<ProcNetListenerOwnerLookup>(std::vector<std::filesystem::path>{});
    // The child never answers, so this limit is what ends the request.
    blind.requestLimit = std::chrono::milliseconds(500);
    DaemonClient blindClient(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(unseen.port())), "pw", blind);
    // The same exception type as above, but this time raised after the connection was made, as the
    // next line shows.
    EXPECT_THROW(runTask(blindClient.status()), DaemonClientError);
    EXPECT_TRUE(unseen.connected());
}

}  // namespace
}  // namespace brevon::app
