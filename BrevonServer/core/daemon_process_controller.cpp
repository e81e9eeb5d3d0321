/*
 * Runs the daemon either as a systemd user unit or as a child process and publishes its state
 * through Qt properties. Service operations go through runSystemctl, which reports an unusable run
 * as status -1, and mostly through runChecked, which turns a non-zero status into an exception.
 * launchDirect keeps its process in child_, which stop, refreshStatus, childEnded and the
 * destructor share. Other operations may run at a co_await, so code that resumes there must look
 * at child_ again instead of relying on what it saw before. In both ways of starting, the
 * executable check and the password write come before the start.
 */
#include "BrevonServer/core/daemon_process_controller.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroProcess>
#include <QCoroTimer>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringDecoder>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "BrevonServer/platform/environment_file.h"
#include "BrevonServer/platform/service_unit.h"
#include "support/files/files.h"
#include "support/platform/user_directories.h"

#ifndef BREVON_INSTALL_PREFIX
#define BREVON_INSTALL_PREFIX "/usr/local"
#endif

namespace brevon::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerHomeVariable = "BREVON_SERVER_HOME";
constexpr int kStopNotLoaded = 5;  // systemctl's exit status for a unit that is not loaded

QString qtext(const std::string& text) { return QString::fromStdString(text); }
QString unitName() {
    // Built from pointer and length, so the name needs no terminating zero.
    return QString::fromUtf8(kServiceUnitName.data(), static_cast<qsizetype>(kServiceUnitName.size()));
}

// Opens a log for appending without following a link planted at its name; -1 when it cannot be opened.
int openLog(const fs::path& path) {
    // The mode given to open applies only to a file it creates, so the fchmod below also narrows a
    // log that already exists with wider permissions. O_CLOEXEC keeps the descriptor itself out of
    // any program the app executes; only the copies launchDirect makes with dup2 survive into the
    // daemon.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::fchmod(fd, 0600);
    return fd;
}

std::string utf8OrEmpty(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) return {};
    return text.toStdString();
}

// The text of a signed 32-bit decimal (optional sign, digits only), else nothing.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i >= text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so the product stays far inside 64 bits however long the text
        // is. The bound is 2^31 and not INT32_MAX because the sign is applied later: "-2147483648"
        // must pass here, while "2147483648" passes here and is refused by the range check below.
        if (value > (std::int64_t{1} << 31)) return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return value;
}

}  // namespace

// ---- Layout

DaemonLayout DaemonLayout::forThisApp() {
    DaemonLayout layout;
    layout.appExecutable = QCoreApplication::applicationFilePath().toStdString();
    layout.daemonExecutable = layout.appExecutable.parent_path() / "brevon-server";
    layout.installPrefix = BREVON_INSTALL_PREFIX;
    layout.unitDirectory = platform::userConfigDirectory() / "systemd" / "user";
    layout.environmentFile = layout.installPrefix / "share" / "brevon-halcyra" / "brevon-server.env";
    layout.stateDirectory = platform::defaultStateDirectory();
    return layout;
}

// Both the writer (install) and the readers (serviceStatus, unregister) take the path from here,
// so they agree on which file stands for the registration.
fs::path DaemonLayout::unitFile() const { return unitDirectory / std::string(kServiceUnitName); }

fs::path DaemonLayout::adminSecretFile() const { return stateDirectory / kAdminSecretFileName; }

// ---- Errors

DaemonProcessError::DaemonProcessError(Kind kind, ErrorKind errorKind, const std::string& description)
    : Error(errorKind, description), kind_(kind) {}

DaemonProcessError DaemonProcessError::daemonBinaryMissing(const fs::path& expected) {
    return {Kind::daemonBinaryMissing, ErrorKind::notFound,
            "brevon-server binary not found at " + expected.string() + ". Reinstall Brevon Halcyra."};
}

DaemonProcessError DaemonProcessError::wrongAppLocation(const fs::path& prefix, const fs::path& current) {
    return {Kind::wrongAppLocation, ErrorKind::conflict,
            "Brevon Halcyra must be installed in " + (prefix / "bin").string() + ". Currently at " + current.string() +
                ". Install it from its package and re-run setup."};
}

// Used for failures of the child launch, stop and restart as well as of the registration, so the
// kind alone does not tell which operation failed; the detail does. With runChecked's detail the
// text reads "Could not start the background service: systemctl enable exited 1".
DaemonProcessError DaemonProcessError::registrationFailed(const std::string& detail) {
    return {Kind::registrationFailed, ErrorKind::unavailable, "Could not start the background service: " + detail};
}

DaemonProcessError DaemonProcessError::secretWriteFailed(const std::string& detail) {
    return {Kind::secretWriteFailed, ErrorKind::io, "Could not save the admin password: " + detail};
}

// ---- Controller

DaemonProcessController::DaemonProcessController(DaemonLayout layout, QObject* parent)
    : QObject(parent), layout_(std::move(layout)) {}

DaemonProcessController::~DaemonProcessController() {
    if (child_) {
        // Disconnected before the kill, because waitForFinished can emit finished, and childEnded
        // would then change state and emit signals on an object being destroyed.
        child_->disconnect(this);
        if (child_->state() != QProcess::NotRunning) {
            child_->kill();
            child_->waitForFinished(5000);
        }
    }
}

// Emits even when the value is unchanged. Callers set the pid right after this, so a listener of
// isRunningChanged still reads the previous pid.
void DaemonProcessController::setRunning(bool running) {
    isRunning_ = running;
    Q_EMIT isRunningChanged();
}

void DaemonProcessController::setPid(std::optional<pid_t> pid) {
    pid_ = pid;
    Q_EMIT pidChanged();
}

void DaemonProcessController::setRequiresApproval(bool value) {
    requiresApproval_ = value;
    Q_EMIT requiresApprovalChanged();
}

// A file system error counts as a missing binary. Only the file type is checked, not the execute
// permission; a file that cannot be executed shows up later as a failed start.
void DaemonProcessController::checkDaemonExecutable() const {
    std::error_code error;
    if (!fs::is_regular_file(layout_.daemonExecutable, error)) {
        throw DaemonProcessError::daemonBinaryMissing(layout_.daemonExecutable);
    }
}

std::map<std::string, std::string> DaemonProcessController::serviceEnvironment() const {
    return readEnvironmentFile(layout_.environmentFile);
}

void DaemonProcessController::writeAdminSecret(const std::string& secret) {
    try {
        files::createPrivateDirectory(layout_.stateDirectory);
        files::writeFileAtomically(layout_.adminSecretFile(), secret, 0600);
    } catch (const std::exception& error) {
        throw DaemonProcessError::secretWriteFailed(error.what());
    }
}

// The arguments are taken by value because the coroutine may outlive the caller's list; the
// process object likewise lives in the coroutine frame until the run ends. A failed start, a
// timeout and a crash all give the default ToolResult, whose status -1 no normal exit can produce,
// so a caller that tests for 0 catches them too.
QCoro::Task<ToolResult> DaemonProcessController::runSystemctl(QStringList arguments) {
    arguments.prepend(QStringLiteral("--user"));
    QProcess tool;
    tool.setProgram(qtext(layout_.systemctl));
    tool.setArguments(arguments);
    tool.setStandardInputFile(QProcess::nullDevice());
    // Standard error is not used; it is read and dropped with the process.
    // The start itself returns once the tool has been executed or has failed to be; only the run is awaited.
    tool.start();
    if (!tool.waitForStarted()) co_return ToolResult{};
    const bool finished = co_await qCoro(tool).waitForFinished(kToolLimit);
    if (!finished) {
        tool.kill();
        // Gives the killed tool up to a second to be reaped before its QProcess is destroyed. This
        // short wait does block the thread.
        tool.waitForFinished(1000);
        co_return ToolResult{};
    }
    if (tool.exitStatus() != QProcess::NormalExit) co_return ToolResult{};
    co_return ToolResult{utf8OrEmpty(tool.readAllStandardOutput()), tool.exitCode()};
}

QCoro::Task<void> DaemonProcessController::runChecked(QStringList arguments, const char* verb) {
    const ToolResult result = co_await runSystemctl(std::move(arguments));
    if (result.status != 0) {
        throw DaemonProcessError::registrationFailed(std::string("systemctl ") + verb + " exited " +
                                                     std::to_string(result.status));
    }
}

QCoro::Task<ServiceStatus> DaemonProcessController::serviceStatus() {
    // The manager first: without one nothing can be started, whatever the files say.
    QStringList managerArguments{QStringLiteral("show"), QStringLiteral("-p"), QStringLiteral("Version")};
    const ToolResult manager = co_await runSystemctl(std::move(managerArguments));
    // The exit status alone is not enough: the answer must also contain the property that was
    // asked for.
    if (manager.status != 0 || manager.output.find("Version=") == std::string::npos) {
        co_return ServiceStatus::notFound;
    }
    std::error_code error;
    // An error while looking counts as no unit file, since exists then returns false.
    if (!fs::exists(layout_.unitFile(), error)) co_return ServiceStatus::notRegistered;
    QStringList enabledArguments{QStringLiteral("is-enabled"), unitName()};
    const ToolResult enabled = co_await runSystemctl(std::move(enabledArguments));
    // A view into enabled.output, so it is valid only while that result lives. The exit status is
    // not consulted: a failed run has empty output, which does not equal "enabled".
    std::string_view answer = enabled.output;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.remove_suffix(1);
    // The match is exact after trimming: "enabled\n" gives enabled, while "enabled-runtime" or
    // "disabled" gives notRegistered.
    co_return answer == "enabled" ? ServiceStatus::enabled : ServiceStatus::notRegistered;
}

QCoro::Task<void> DaemonProcessController::install(std::optional<std::string> adminSecret) {
    checkDaemonExecutable();
    std::error_code error;
    // Both sides are resolved before they are compared, so a prefix reached through a symbolic
    // link still matches. The file name is stripped after resolving, so a link in bin to an
    // executable elsewhere counts as elsewhere.
    const fs::path prefixBin = fs::weakly_canonical(layout_.installPrefix / "bin", error);
    const fs::path here = fs::weakly_canonical(layout_.appExecutable, error).parent_path();
    if (prefixBin != here) throw DaemonProcessError::wrongAppLocation(layout_.installPrefix, here);
    // Written before the unit is started, so the password file is in place when the daemon comes
    // up. Without a password, an existing file is left as it is.
    if (adminSecret) writeAdminSecret(*adminSecret);

    ServiceUnitSettings settings;
    settings.daemonExecutable = layout_.daemonExecutable;
    settings.environmentFile = layout_.environmentFile;
    // Copied into the unit text now; a later setBundlePath does not reach the unit until install
    // runs again.
    settings.bundlePath = bundlePath_;
    settings.outputLog = platform::daemonOutputLog(layout_.stateDirectory);
    settings.errorLog = platform::daemonErrorLog(layout_.stateDirectory);
    try {
        // The service appends to its logs, so their directory must exist and be private.
        files::createPrivateDirectory(platform::daemonLogsDirectory(layout_.stateDirectory));
        fs::create_directories(layout_.unitDirectory);
        files::writeFileAtomically(layout_.unitFile(), serviceUnitText(settings), 0644);
    } catch (const std::exception& failure) {
        throw DaemonProcessError::registrationFailed(failure.what());
    }
    QStringList reload{QStringLiteral("daemon-reload")};
    // The manager works from its loaded copy of the units, so the new file must be complete on
    // disk before the reload, and the reload must come before the enable.
    co_await runChecked(std::move(reload), "daemon-reload");
    QStringList enable{QStringLiteral("enable"), QStringLiteral("--now"), unitName()};
    co_await runChecked(std::move(enable), "enable");
    setRequiresApproval(false);
}

QCoro::Task<void> DaemonProcessController::unregister() {
    // Disabled while the unit file still exists, because systemctl needs it to find the unit and
    // its links. If this fails, the exception leaves the file in place and the call can be
    // repeated.
    QStringList disable{QStringLiteral("disable"), QStringLiteral("--now"), unitName()};
    co_await runChecked(std::move(disable), "disable");
    std::error_code error;
    // A file that is already gone is not an error here: remove returns false and leaves the error
    // clear.
    fs::remove(layout_.unitFile(), error);
    if (error) {
        throw DaemonProcessError::registrationFailed(
            files::FileError("remove", layout_.unitFile(), error.value()).what());
    }
    QStringList reload{QStringLiteral("daemon-reload")};
    co_await runChecked(std::move(reload), "daemon-reload");
    setRunning(false);
    setPid(std::nullopt);
}

void DaemonProcessController::launchDirect(std::optional<std::string> adminSecret) {
    checkDaemonExecutable();
    // The child may have ended while its finished signal is still to be handled. Dropping it here
    // lets a new one start; childEnded ignores the old process because its pointer no longer
    // matches child_.
    if (child_ && child_->state() == QProcess::NotRunning) child_.reset();
    if (child_) {
        setRunning(true);
        setPid(static_cast<pid_t>(child_->processId()));
        return;
    }
    if (adminSecret) writeAdminSecret(*adminSecret);

    // deleteLater instead of delete, because the last reference can be dropped in childEnded,
    // which runs inside the process's own finished signal.
    std::shared_ptr<QProcess> process(new QProcess, [](QProcess* p) { p->deleteLater(); });
    process->setProgram(qtext(layout_.daemonExecutable.string()));
    process->setArguments({QStringLiteral("serve")});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // As in the unit: the chosen bundle, which the environment file may still override.
    if (bundlePath_) environment.insert(QStringLiteral("BREVON_BUNDLE_PATH"), qtext(*bundlePath_));
    for (const auto& [name, value] : serviceEnvironment()) environment.insert(qtext(name), qtext(value));
    // Removed last, so that neither the app's own environment nor the environment file can pass
    // this variable to the child.
    environment.remove(QString::fromLatin1(kServerHomeVariable));
    process->setProcessEnvironment(environment);
    process->setStandardInputFile(QProcess::nullDevice());

    // The logs are opened here and put in place in the child; a log that cannot be opened leaves that
    // stream on the app's own standard error.
    const fs::path logs = platform::daemonLogsDirectory(layout_.stateDirectory);
    try {
        files::createPrivateDirectory(logs);
    } catch (const std::exception&) {
        // The opens below fail too and say where the output goes.
    }
    const int outputLog = openLog(platform::daemonOutputLog(layout_.stateDirectory));
    const int errorLog = openLog(platform::daemonErrorLog(layout_.stateDirectory));
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    const pid_t app = ::getpid();
    process->setChildProcessModifier([outputLog, errorLog, app] {
        // The child ends with the app: a daemon left behind by a crashed app could not be stopped later.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Covers the gap between the fork and the prctl call: if the app died in it, no signal
        // would follow, but the parent id has already changed. For this the app's id is taken
        // before the start.
        if (::getppid() != app) ::_exit(1);
        ::dup2(outputLog >= 0 ? outputLog : STDERR_FILENO, STDOUT_FILENO);
        // Standard output must be placed first, since its fallback copies descriptor 2 while that
        // is still the app's standard error. With outputLog -1 and errorLog 12, descriptor 1
        // becomes the app's standard error and descriptor 2 then becomes the log; in the other
        // order both would go to the log.
        if (errorLog >= 0) ::dup2(errorLog, STDERR_FILENO);
    });

    QPointer<DaemonProcessController> self(this);
    QProcess* raw = process.get();
    connect(raw, &QProcess::finished, this, [self, raw](int, QProcess::ExitStatus) {
        if (self) self->childEnded(raw);
    });
    process->start();
    const bool started = process->waitForStarted();
    // The child has its own copies since the fork, so the app closes its descriptors whether or
    // not the start succeeded.
    if (outputLog >= 0) ::close(outputLog);
    if (errorLog >= 0) ::close(errorLog);
    if (!started) {
        const std::string reason = process->errorString().toStdString();
        raw->disconnect(this);
        throw DaemonProcessError::registrationFailed("Could not launch brevon-server: " + reason);
    }
    child_ = std::move(process);
    setRunning(true);
    setPid(static_cast<pid_t>(child_->processId()));
}

bool DaemonProcessController::holdsRunningChild() const { return child_ && child_->state() != QProcess::NotRunning; }

void DaemonProcessController::childEnded(QProcess* process) {
    // Acts only for the process still held, so a late signal from a replaced child cannot clear
    // the state of its successor.
    if (!child_ || child_.get() != process) return;
    child_.reset();
    setRunning(false);
    setPid(std::nullopt);
}

// Does nothing when the service is already in the wanted state. With no service manager the status
// is notFound, so switching on still tries to install and reports that failure, while switching
// off returns quietly.
QCoro::Task<void> DaemonProcessController::setStartAtLogin(bool on) {
    const ServiceStatus status = co_await serviceStatus();
    const bool registered = status == ServiceStatus::enabled || status == ServiceStatus::requiresApproval;
    if (on && !registered) co_await install(std::nullopt);
    if (!on && registered) co_await unregister();
}

QCoro::Task<void> DaemonProcessController::stop() {
    if (child_ && child_->state() != QProcess::NotRunning) {
        // This second reference keeps the process object alive across the waits below: when the
        // child ends, childEnded resets child_ while the loop still reads the state.
        const std::shared_ptr<QProcess> held = child_;
        // Read while the child runs, because processId() gives 0 after the end and kill with 0
        // would signal the app's whole process group.
        const auto pid = static_cast<pid_t>(held->processId());
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopGracePeriod;
        while (held->state() != QProcess::NotRunning && std::chrono::steady_clock::now() < deadline) {
            co_await QCoro::sleepFor(kStopCheckInterval);
        }
        if (held->state() != QProcess::NotRunning) {
            ::kill(pid, SIGKILL);
            co_await qCoro(*held).waitForFinished(std::chrono::milliseconds(kToolLimit));
        }
        // A child started while this one was stopping is not dropped.
        if (child_ == held) child_.reset();
        setRunning(false);
        setPid(std::nullopt);
        co_return;
    }
    QStringList arguments{QStringLiteral("stop"), unitName()};
    const ToolResult result = co_await runSystemctl(std::move(arguments));
    if (result.status != 0 && result.status != kStopNotLoaded) {
        throw DaemonProcessError::registrationFailed("systemctl stop exited " + std::to_string(result.status));
    }
    setRunning(false);
    setPid(std::nullopt);
}

// Needs an enabled unit, not a running one: restart also starts a stopped service. Any other
// status, notFound included, gives the same message.
QCoro::Task<void> DaemonProcessController::kickstart() {
    const ServiceStatus status = co_await serviceStatus();
    if (status != ServiceStatus::enabled) {
        throw DaemonProcessError::registrationFailed("Brevon Halcyra is not registered. Re-run setup.");
    }
    QStringList arguments{QStringLiteral("restart"), unitName()};
    co_await runChecked(std::move(arguments), "restart");
}

DaemonProcessController::ShowResult DaemonProcessController::parseShow(const std::string& output) {
    ShowResult result;
    std::string_view rest = output;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack a newline; rest then becomes empty and the loop ends.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("ActiveState=")) {
            const std::string_view state = line.substr(std::strlen("ActiveState="));
            // Transitional states such as "activating" count as not running. For
            // "MainPID=1234\nActiveState=active\n" the result is pid 1234 and running true, in
            // whichever order the lines come.
            result.running = state == "active" || state == "reloading";
        } else if (line.starts_with("MainPID=")) {
            if (auto value = parseInteger(line.substr(std::strlen("MainPID=")))) {
                result.pid = *value > 0 ? std::optional<pid_t>(static_cast<pid_t>(*value)) : std::nullopt;
            }
        }
    }
    return result;
}

QCoro::Task<void> DaemonProcessController::refreshStatus() {
    QStringList arguments{QStringLiteral("show"), QStringLiteral("-p"),          QStringLiteral("MainPID"),
                          QStringLiteral("-p"),   QStringLiteral("ActiveState"), unitName()};
    const ToolResult result = co_await runSystemctl(std::move(arguments));
    // A failed run has empty output, which parses to not running and no pid, so it needs no
    // separate check. The held child is consulted only when the service reports no pid; the
    // service wins when both run.
    ShowResult show = parseShow(result.output);
    if (!show.pid && child_ && child_->state() != QProcess::NotRunning) {
        show.pid = static_cast<pid_t>(child_->processId());
        show.running = true;
    }
    // Published before the next await, so listeners need not wait for the further systemctl runs
    // in serviceStatus.
    setRunning(show.running);
    setPid(show.pid);
    const ServiceStatus status = co_await serviceStatus();
    setRequiresApproval(status == ServiceStatus::requiresApproval);
}

}  // namespace brevon::app
