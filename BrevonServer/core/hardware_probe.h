#pragma once

// The app's own judgement of this machine before the daemon runs (the first-run wizard's readiness step). It
// reads the same facts and applies the same tier and concurrency rules as the daemon, in a reduced form: no
// free-disk figure, no rule on the system version, and notes that name the app.

#include <QFuture>

#include "BrevonServer/core/client_records.h"
#include "support/platform/hardware_probe.h"

namespace brevon::app::HardwareProbe {

// The rules on given facts.
ClientHardwareReport report(const platform::HardwareFacts& facts);

// This machine, read afresh. Never fails; touches no shared state, so any thread may call it.
ClientHardwareReport report();

// report() on a worker thread; await it (QCoro) or take its result on the main thread.
QFuture<ClientHardwareReport> reportInBackground();

}  // namespace brevon::app::HardwareProbe
