/*
 * Decides whether the wizard may go on, from two independent results: a folder that holds the
 * model file and a report on the hardware. Each appearance checks the folder synchronously and
 * then starts the probe, which fills hardware_ later. The label, tile and note getters compute
 * their texts from that state on each read, and changed tells the view to read them again. Until
 * the first report lands, the hardware getters return placeholders or empty values.
 */
#include "BrevonServer/ui/wizard_readiness_controller.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDesktopServices>
#include <QSettings>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "BrevonServer/core/hardware_probe.h"
#include "BrevonServer/core/server_state_model.h"
#include "BrevonServer/platform/platform_services.h"

#ifndef BREVON_MODEL_APP_STORE_URL
#define BREVON_MODEL_APP_STORE_URL ""
#endif

namespace brevon::app {

namespace fs = std::filesystem;

namespace {

// Looks at the entry itself without following links, so a symbolic link counts even when its
// target is gone. A failed lookup, such as a folder that can't be searched, counts as absent.
bool entryExists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

platform::HardwareFacts thisMachine() { return platform::HardwareProbe::facts(); }

}  // namespace

// bundlePath_ is computed from standardRoot_, which works because the root is declared, and so
// initialised, first. The path is only a candidate here: foundBrevon_ stays false until
// validateModelBundle runs.
WizardReadinessController::WizardReadinessController(QObject* parent)
    : QObject(parent),
      storeURL_(QStringLiteral(BREVON_MODEL_APP_STORE_URL)),
      bundlePath_(detectModelBundlePath(standardRoot_)) {}

QObject* WizardReadinessController::modelObject() const { return model_; }

void WizardReadinessController::setModel(QObject* model) {
    auto* state = qobject_cast<ServerStateModel*>(model);
    if (state == model_) return;
    model_ = state;
    Q_EMIT modelChanged();
}

// Replaces a browsed folder too. The found flag and error text keep the last check's outcome until
// validateModelBundle runs again.
void WizardReadinessController::setStandardRoot(const QString& root) {
    if (root == standardRoot_) return;
    standardRoot_ = root;
    bundlePath_ = detectModelBundlePath(root);
    Q_EMIT changed();
}

// Takes effect at the next loadHardware; a report already shown stays as it is.
void WizardReadinessController::setFacts(const QVariantMap& facts) {
    facts_ = facts;
    Q_EMIT changed();
}

void WizardReadinessController::setStoreURL(const QString& url) {
    if (url == storeURL_) return;
    storeURL_ = url;
    Q_EMIT changed();
}

bool WizardReadinessController::showsStoreLink() const {
    // Strict parsing rejects malformed text instead of repairing it. Text without a scheme, such
    // as "store/page", parses as a relative URL, so the scheme is tested separately.
    const QUrl url(storeURL_, QUrl::StrictMode);
    return !storeURL_.isEmpty() && url.isValid() && !url.scheme().isEmpty();
}

void WizardReadinessController::openStore() const {
    if (showsStoreLink()) QDesktopServices::openUrl(QUrl(storeURL_));
}

QStringList WizardReadinessController::standardFolders(const QString& root) {
    return {root + QStringLiteral("/Applications/BrevonAI.app/Contents/Resources"),
            root + QStringLiteral("/Applications/Brevon AI.app/Contents/Resources")};
}

bool WizardReadinessController::bundleHoldsModel(const QString& folder) {
    const fs::path base(folder.toStdString());
    return entryExists(base / "model.safetensors") || entryExists(base / "ModelResources" / "model.safetensors");
}

QString WizardReadinessController::detectModelBundlePath(const QString& root) {
    const QStringList folders = standardFolders(root);
    for (const QString& folder : folders) {
        if (bundleHoldsModel(folder)) return folder;
    }
    // With no model anywhere the result is still a usable path, so the view has a folder to show
    // and the picker a place to start. Callers must test it with bundleHoldsModel.
    return folders.first();
}

// The current folder wins if it holds the model, so a browsed choice outlasts later appearances of
// the step. If it doesn't, a standard folder with the model replaces it, even when the user has
// just chosen it. If none has it, the path stays and the error text is set.
void WizardReadinessController::validateModelBundle() {
    didCheckBrevon_ = true;
    bundleError_.clear();
    if (!bundleHoldsModel(bundlePath_)) {
        for (const QString& folder : standardFolders(standardRoot_)) {
            if (bundleHoldsModel(folder)) {
                bundlePath_ = folder;
                break;
            }
        }
    }
    // Tested again because the loop may have changed the path.
    foundBrevon_ = bundleHoldsModel(bundlePath_);
    if (!foundBrevon_) bundleError_ = QString::fromLatin1(kMissingText);
    if (model_) {
        // Stored even when no model was found, so the setting holds the path on display and not
        // proof of a model.
        model_->settings().setValue(QString::fromLatin1(kBundlePathKey), bundlePath_);
        model_->settings().sync();
    }
    Q_EMIT changed();
}

QCoro::Task<void> WizardReadinessController::chooseBundleFolder() {
    // The local shared pointer keeps the picker alive while the dialog is open.
    const std::shared_ptr<FilePicker> picker = filePicker();
    if (!picker) co_return;
    QPointer<WizardReadinessController> self(this);
    FilePickRequest request;
    request.kind = FilePickRequest::Kind::folder;
    request.title = QStringLiteral("Choose the Brevon AI model folder");
    request.startFolder = bundlePath_;
    const std::optional<QString> chosen = co_await picker->pick(request, this);
    // The controller is tested first because it may have gone while the dialog was open. A cancel
    // and an empty path both leave the state unchanged.
    if (!self || !chosen || chosen->isEmpty()) co_return;
    bundlePath_ = *chosen;
    validateModelBundle();
}

void WizardReadinessController::browse() { QCoro::Task<void> task = chooseBundleFolder(); }

// Uses nothing but its argument, which lets loadHardware run it on a worker thread. A missing text
// key gives no value, while a key with an empty string gives an empty text. Missing numbers become
// 0 and missing flags an empty set.
platform::HardwareFacts WizardReadinessController::factsFromMap(const QVariantMap& map) {
    platform::HardwareFacts facts;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const QVariant value = map.value(QString::fromLatin1(key));
        if (!value.isValid()) return std::nullopt;
        return value.toString().toStdString();
    };
    facts.machine = text("machine");
    facts.cpuModelName = text("cpuModelName");
    facts.osPrettyName = text("osPrettyName");
    facts.kernelRelease = text("kernelRelease");
    facts.hostname = text("hostname");
    for (const QString& flag : map.value(QStringLiteral("cpuFlags")).toStringList()) {
        facts.cpuFlags.insert(flag.toStdString());
    }
    facts.cpuCount = map.value(QStringLiteral("cpuCount")).toLongLong();
    facts.totalMemoryBytes = map.value(QStringLiteral("totalMemoryBytes")).toLongLong();
    return facts;
}

QCoro::Task<void> WizardReadinessController::loadHardware() {
    QPointer<WizardReadinessController> self(this);
    // The report never lands before the event loop has run once, so the card shows its placeholder first
    // however quick the probe is; the facts are read on a worker thread.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self) co_return;
    const QFuture<platform::HardwareFacts> pending =
        facts_.isEmpty() ? QtConcurrent::run(&thisMachine) : QtConcurrent::run(&factsFromMap, facts_);
    const platform::HardwareFacts facts = co_await pending;
    if (!self) co_return;
    // Kept together with the report because the support tile combines the two.
    hardwareFacts_ = facts;
    hardware_ = HardwareProbe::report(facts);
    Q_EMIT changed();
}

void WizardReadinessController::appear() {
    // Runs first, so the folder's state is settled before the hardware report arrives.
    validateModelBundle();
    QCoro::Task<void> task = loadHardware();
}

// Before the first check the label is "Checking…", so a missing model isn't announced before
// anything was looked at. pillKind follows the same three cases and must be changed along with
// this.
QString WizardReadinessController::pillLabel() const {
    if (foundBrevon_) return QStringLiteral("Ready");
    return didCheckBrevon_ ? QStringLiteral("Not found") : QStringLiteral("Checking\u2026");
}

QString WizardReadinessController::pillKind() const {
    if (foundBrevon_) return QStringLiteral("ok");
    return didCheckBrevon_ ? QStringLiteral("bad") : QStringLiteral("muted");
}

QString WizardReadinessController::hardwareTitle() const {
    if (!hardware_) return QStringLiteral("Checking hardware\u2026");
    // The chip name is preferred, and cpuBrand stands in when the report has none.
    return QString::fromStdString(hardware_->appleSiliconChip.value_or(hardware_->cpuBrand));
}

QString WizardReadinessController::hardwareSubtitle() const {
    if (!hardware_) return {};
    // Rounded to whole gigabytes: 15.6 gives "16 GB".
    return QString::asprintf("%.0f GB", hardware_->totalMemoryGB) + QStringLiteral(" RAM \u00B7 ") +
           QString::fromStdString(hardware_->macOSVersion);
}

QString WizardReadinessController::supportLabel() const {
    if (!hardware_) return {};
    // Any level other than "supported" reads as a warning, "unsupported" included; canContinue is
    // what tells those two apart.
    return hardware_->supportLevel == "supported" ? QStringLiteral("Supported") : QStringLiteral("Warning");
}

QString WizardReadinessController::supportKind() const {
    if (!hardware_) return {};
    return hardware_->supportLevel == "supported" ? QStringLiteral("ok") : QStringLiteral("warn");
}

QString WizardReadinessController::supportDetail(const ClientHardwareReport& report,
                                                 const platform::HardwareFacts& facts) {
    // The report's isAppleSilicon flag selects the AVX2 wording and the tier. Otherwise the text
    // comes from the facts, so both arguments must describe the same machine.
    if (report.isAppleSilicon) return QStringLiteral("AVX2 + FMA \u00B7 ") + QString::fromStdString(report.chipTier);
    return QString::fromStdString(platform::HardwareProbe::detectedCPU(facts)) + QStringLiteral(" \u00B7 limited");
}

QVariantList WizardReadinessController::tiles() const {
    if (!hardware_) return {};
    const ClientHardwareReport& r = *hardware_;
    // Each word capitalised: "supported" -> "Supported".
    QString level = QString::fromStdString(r.supportLevel);
    // Only the first character changes; the test keeps level[0] off an empty string.
    if (!level.isEmpty()) level[0] = level[0].toUpper();
    const auto tile = [](const char* icon, const char* label, const QString& value, const QString& detail,
                         const QString& tone) {
        return QVariantMap{{QStringLiteral("icon"), QString::fromLatin1(icon)},
                           {QStringLiteral("label"), QString::fromLatin1(label)},
                           {QStringLiteral("value"), value},
                           {QStringLiteral("detail"), detail},
                           {QStringLiteral("tone"), tone}};
    };
    return {
        tile("wand.and.stars", "Concurrent generations", QString::number(r.recommendedConcurrency),
             QStringLiteral("Recommended ceiling"), QStringLiteral("ink")),
        tile("paperplane.fill", "Queue before 503", QString::number(r.recommendedMaxQueueDepth),
             QStringLiteral("Default backpressure"), QStringLiteral("ink")),
        tile("checkmark.seal", "Support status", level, supportDetail(r, hardwareFacts_),
             r.supportLevel == "supported" ? QStringLiteral("ok") : QStringLiteral("warn")),
    };
}

QStringList WizardReadinessController::notes() const {
    QStringList list;
    if (!hardware_) return list;
    for (const std::string& note : hardware_->supportNotes)
        list.append(QStringLiteral("\u2022 ") + QString::fromStdString(note));
    return list;
}

bool WizardReadinessController::canContinue() const {
    // A report that hasn't arrived counts as "unknown", which doesn't block. With the model found,
    // the user can therefore go on while the probe runs, and is stopped only once it reports
    // "unsupported".
    const std::string level = hardware_ ? hardware_->supportLevel : std::string("unknown");
    return foundBrevon_ && level != "unsupported";
}

}  // namespace brevon::app
