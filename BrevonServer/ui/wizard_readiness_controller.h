#pragma once

// The wizard's readiness step: finds the model bundle (the two standard folders, or one the user browses
// to) and stores its path as "BrevonServer.bundlePath", which the set-up step hands to the daemon; probes
// this machine off the main thread and gives the hardware card's texts. Made by its view, so it lives as
// long as the step.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

#include "BrevonServer/core/client_records.h"
#include "BrevonServer/ui/wizard_settings.h"
#include "support/platform/hardware_probe.h"

namespace brevon::app {

class ServerStateModel;

class WizardReadinessController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* model READ modelObject WRITE setModel NOTIFY modelChanged)
    // Prefix of the standard folders ("" for the file system's root); tests point it at a temporary folder.
    Q_PROPERTY(QString standardRoot READ standardRoot WRITE setStandardRoot NOTIFY changed)
    // Facts judged instead of this machine's (tests and screenshots); empty: the machine's own. Keys are
    // those of platform::HardwareFacts ("machine", "cpuModelName", "cpuFlags", "cpuCount",
    // "totalMemoryBytes", "osPrettyName", "kernelRelease", "hostname").
    Q_PROPERTY(QVariantMap facts READ facts WRITE setFacts NOTIFY changed)
    // The model app's store page; empty (the default here) hides the link.
    Q_PROPERTY(QString storeURL READ storeURL WRITE setStoreURL NOTIFY changed)
    Q_PROPERTY(bool showsStoreLink READ showsStoreLink NOTIFY changed)
    Q_PROPERTY(QString bundlePath READ bundlePath NOTIFY changed)
    Q_PROPERTY(bool foundBrevon READ foundBrevon NOTIFY changed)
    Q_PROPERTY(bool didCheckBrevon READ didCheckBrevon NOTIFY changed)
    Q_PROPERTY(QString bundleError READ bundleError NOTIFY changed)
    Q_PROPERTY(QString pillLabel READ pillLabel NOTIFY changed)
    Q_PROPERTY(QString pillKind READ pillKind NOTIFY changed)
    Q_PROPERTY(bool hasHardware READ hasHardware NOTIFY changed)
    Q_PROPERTY(QString hardwareTitle READ hardwareTitle NOTIFY changed)
    Q_PROPERTY(QString hardwareSubtitle READ hardwareSubtitle NOTIFY changed)
    Q_PROPERTY(QString supportLabel READ supportLabel NOTIFY changed)
    Q_PROPERTY(QString supportKind READ supportKind NOTIFY changed)
    // Three maps {icon, label, value, detail, tone}: the value's colour, "ink", "ok" or "warn".
    Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)
    // "• " + each note.
    Q_PROPERTY(QStringList notes READ notes NOTIFY changed)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY changed)

public:
    static constexpr const char* kMissingText =
        "No model.safetensors found in this folder or its ModelResources/ subdirectory.";

    explicit WizardReadinessController(QObject* parent = nullptr);

    QObject* modelObject() const;
    void setModel(QObject* model);
    const QString& standardRoot() const { return standardRoot_; }
    // Also detects the bundle folder afresh under the new root.
    void setStandardRoot(const QString& root);
    QVariantMap facts() const { return facts_; }
    void setFacts(const QVariantMap& facts);
    const QString& storeURL() const { return storeURL_; }
    void setStoreURL(const QString& url);
    bool showsStoreLink() const;

    const QString& bundlePath() const { return bundlePath_; }
    bool foundBrevon() const { return foundBrevon_; }
    bool didCheckBrevon() const { return didCheckBrevon_; }
    const QString& bundleError() const { return bundleError_; }
    QString pillLabel() const;
    QString pillKind() const;
    bool hasHardware() const { return hardware_.has_value(); }
    QString hardwareTitle() const;
    QString hardwareSubtitle() const;
    QString supportLabel() const;
    QString supportKind() const;
    QVariantList tiles() const;
    QStringList notes() const;
    bool canContinue() const;
    const std::optional<ClientHardwareReport>& hardware() const { return hardware_; }

    // The standard folders under `root`, in order.
    static QStringList standardFolders(const QString& root);
    // An entry of any kind named "model.safetensors" in the folder, or "ModelResources/model.safetensors".
    static bool bundleHoldsModel(const QString& folder);
    // The first standard folder holding the model, else the first standard folder.
    static QString detectModelBundlePath(const QString& root);
    // The hardware card's support tile detail: "AVX2 + FMA · <tier>" or "<what was found> · limited".
    static QString supportDetail(const ClientHardwareReport& report, const platform::HardwareFacts& facts);
    static platform::HardwareFacts factsFromMap(const QVariantMap& map);

    // Keeps a folder that holds the model, else takes the first standard one that does; stores the path.
    Q_INVOKABLE void validateModelBundle();
    // The folder picker; a chosen folder is checked, a cancel changes nothing.
    QCoro::Task<void> chooseBundleFolder();
    Q_INVOKABLE void browse();
    // Probes off the main thread; the report replaces the card's placeholder.
    QCoro::Task<void> loadHardware();
    // What the step runs each time it comes on screen: the check at once, then the probe.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void openStore() const;

Q_SIGNALS:
    void modelChanged();
    void changed();

private:
    QPointer<ServerStateModel> model_;
    QString standardRoot_;
    QVariantMap facts_;
    QString storeURL_;
    QString bundlePath_;
    bool foundBrevon_ = false;
    bool didCheckBrevon_ = false;
    QString bundleError_;
    std::optional<ClientHardwareReport> hardware_;
    platform::HardwareFacts hardwareFacts_;
};

}  // namespace brevon::app
