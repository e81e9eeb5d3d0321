#pragma once

// DaemonProcessController: the app's one owner of the daemon process. It runs brevon-server in one of two
// ways:
// - as the systemd user unit "com.brevonai.server.service" (the background service), which the user's
//   session starts at once and at every login; the controller writes the unit and drives it with
//   `systemctl --user`;
// - as its own child process ("serve"), for this session only, with its output appended to the logs in the
//   state directory. The child gets SIGTERM when the app dies, so it never outlives a crashed app.
// Before either start it can write the admin password to "admin.secret" in the state directory.
//
// Published fields (Qt properties, notified after each assignment, in this order when several change):
// `isRunning`, `pid`, `requiresApproval` (always false here: a user unit needs no approval).
// Every failure is thrown as a DaemonProcessError, whose what() is the user text.
//
// Thread: the main thread only. Operations that wait (systemctl, a stopping child) suspend without blocking
// it and resume on it; other operations may run meanwhile.

#include <sys/types.h>

#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <QVariant>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/error.h"

class QProcess;

namespace brevon::app {

// Where the controller finds and puts things. The app fills it from its real locations (forThisApp); tests
// point it at temporary directories and fixture programs.
struct DaemonLayout {
    std::filesystem::path appExecutable;     // the running app
    std::filesystem::path daemonExecutable;  // brevon-server, beside the app
    std::filesystem::path installPrefix;     // the prefix the app was built for; the service needs <prefix>/bin
    std::filesystem::path unitDirectory;     // the user's systemd unit directory
    std::filesystem::path environmentFile;   // the daemon's variables, in EnvironmentFile syntax
    std::filesystem::path stateDirectory;    // where "admin.secret" and the logs go
    std::string systemctl = "systemctl";     // the service tool, looked up in PATH when not a path

    // This app: its executable, brevon-server beside it, the compiled-in prefix,
    // ${XDG_CONFIG_HOME:-~/.config}/systemd/user, <prefix>/share/brevon-halcyra/brevon-server.env and the
    // default state directory.
    static DaemonLayout forThisApp();

    std::filesystem::path unitFile() const;
    std::filesystem::path adminSecretFile() const;
};

inline constexpr const char* kAdminSecretFileName = "admin.secret";

class DaemonProcessError : public Error {
public:
    enum class Kind { daemonBinaryMissing, wrongAppLocation, registrationFailed, secretWriteFailed };

    // "brevon-server binary not found at <path>. Reinstall Brevon Halcyra."
    static DaemonProcessError daemonBinaryMissing(const std::filesystem::path& expected);
    // "Brevon Halcyra must be installed in <prefix>/bin. Currently at <dir>. Install it from its package and
    // re-run setup."
    static DaemonProcessError wrongAppLocation(const std::filesystem::path& prefix,
                                               const std::filesystem::path& current);
    // "Could not start the background service: <detail>"
    static DaemonProcessError registrationFailed(const std::string& detail);
    // "Could not save the admin password: <detail>"
    static DaemonProcessError secretWriteFailed(const std::string& detail);

    Kind kind() const { return kind_; }

private:
    DaemonProcessError(Kind kind, ErrorKind errorKind, const std::string& description);
    Kind kind_;
};

// The background service's state as the operations read it.
enum class ServiceStatus {
    notRegistered,     // no unit file (or a unit that is not enabled)
    enabled,           // `systemctl --user is-enabled` says "enabled"
    requiresApproval,  // never on this platform; kept for the callers' tables
    notFound,          // no user service manager answers
};

// What one run of the service tool gave: its standard output (empty when not UTF-8) and exit status (-1
// when it could not be started, or ran past its limit and was killed).
struct ToolResult {
    std::string output;
    int status = -1;
};

class DaemonProcessController final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    // The process id, or undefined when none is known.
    Q_PROPERTY(QVariant pid READ pidValue NOTIFY pidChanged)
    Q_PROPERTY(bool requiresApproval READ requiresApproval NOTIFY requiresApprovalChanged)

public:
    static constexpr std::chrono::milliseconds kStopGracePeriod{5000};
    static constexpr std::chrono::milliseconds kStopCheckInterval{100};
    // The longest a service-tool run may take before it is killed.
    static constexpr std::chrono::milliseconds kToolLimit{60000};

    explicit DaemonProcessController(DaemonLayout layout, QObject* parent = nullptr);
    // A child still held is killed (SIGKILL) and reaped.
    ~DaemonProcessController() override;

    const DaemonLayout& layout() const { return layout_; }
    const std::filesystem::path& stateDirectory() const { return layout_.stateDirectory; }

    bool isRunning() const { return isRunning_; }
    std::optional<pid_t> pid() const { return pid_; }
    QVariant pidValue() const { return pid_ ? QVariant(static_cast<int>(*pid_)) : QVariant(); }
    bool requiresApproval() const { return requiresApproval_; }
    // A child started by launchDirect that still runs.
    bool holdsRunningChild() const;

    // The model bundle the daemon is told to use (BREVON_BUNDLE_PATH in the unit and the child's
    // environment; the environment file may override it); none by default.
    void setBundlePath(std::optional<std::string> path) { bundlePath_ = std::move(path); }

    // Registers the background service: checks the daemon executable, then that the app runs from
    // <prefix>/bin, writes the password when given, writes the unit atomically, then `daemon-reload` and
    // `enable --now`. Sets only `requiresApproval` (false).
    QCoro::Task<void> install(std::optional<std::string> adminSecret);
    // `disable --now`, removes the unit, `daemon-reload`; then isRunning false, pid absent.
    QCoro::Task<void> unregister();
    // Starts the daemon as a child ("serve") unless the held child still runs (then only isRunning/pid are
    // set again and nothing is written). Writes the password first when given.
    void launchDirect(std::optional<std::string> adminSecret);
    // On: install (without a password) unless enabled. Off: unregister when enabled.
    QCoro::Task<void> setStartAtLogin(bool on);
    // A running child: SIGTERM, checks every 100 ms for 5 s, then SIGKILL; the service is not touched.
    // Otherwise `systemctl --user stop`, where exit 0 and 5 ("not loaded") count as success.
    QCoro::Task<void> stop();
    // `restart` of the background service; refused ("not registered") unless it is enabled.
    QCoro::Task<void> kickstart();
    // Reads the service's ActiveState and MainPID (`show`), falling back to the running child. Never fails.
    QCoro::Task<void> refreshStatus();

    QCoro::Task<ServiceStatus> serviceStatus();

    // Creates the state directory 0700 and writes "admin.secret" atomically, 0600 from its creation, with
    // the bytes exactly as given. Throws secretWriteFailed.
    void writeAdminSecret(const std::string& secret);
    // The environment file's variables (none when it is missing or malformed).
    std::map<std::string, std::string> serviceEnvironment() const;
    // Runs the service tool with "--user" and `arguments`.
    QCoro::Task<ToolResult> runSystemctl(QStringList arguments);

    // Reads `show -p MainPID -p ActiveState` output: running exactly when ActiveState is "active" or
    // "reloading"; the pid from "MainPID=" when positive (0 means none; unreadable leaves `pid`).
    struct ShowResult {
        bool running = false;
        std::optional<pid_t> pid;
    };
    static ShowResult parseShow(const std::string& output);

Q_SIGNALS:
    void isRunningChanged();
    void pidChanged();
    void requiresApprovalChanged();

private:
    void checkDaemonExecutable() const;
    void setRunning(bool running);
    void setPid(std::optional<pid_t> pid);
    void setRequiresApproval(bool value);
    void childEnded(QProcess* process);
    QCoro::Task<void> runChecked(QStringList arguments, const char* verb);

    DaemonLayout layout_;
    std::optional<std::string> bundlePath_;
    bool isRunning_ = false;
    std::optional<pid_t> pid_;
    bool requiresApproval_ = false;
    std::shared_ptr<QProcess> child_;  // deleted later through the event loop
};

}  // namespace brevon::app
