#pragma once

// The settings keys the first-run wizard's steps store their choices under (the state model's settings).

namespace brevon::app {

// The model bundle folder the readiness step found or the user chose; the set-up step hands it to the daemon.
inline constexpr const char* kBundlePathKey = "BrevonServer.bundlePath";
inline constexpr const char* kWizardLanEnabledKey = "BrevonServer.wizard.lanEnabled";
// An integer; anything else reads as the default port.
inline constexpr const char* kWizardBindPortKey = "BrevonServer.wizard.bindPort";
inline constexpr const char* kWizardStartAtLoginKey = "BrevonServer.wizard.startAtLogin";

}  // namespace brevon::app
