#pragma once

#include <functional>

namespace brevon::serve {

// SIGTERM and SIGINT are blocked in every thread and taken by the program's main thread, which does nothing
// else (runMainTask). While no handler is installed a signal has its default effect (the process ends);
// while one is installed the signal is seen only by the handler, on the main thread.

// Blocks SIGTERM and SIGINT for the calling thread and the threads it starts. Call first in main(). Threads
// started before (by shared libraries) pass a signal that reaches them on to the calling thread.
void blockShutdownSignals();

// Runs `task` on a new thread and takes the signals on the calling (main) thread; exits the process with the
// task's status when it returns. Never returns.
[[noreturn]] void runMainTask(std::function<int()> task);

// The armed signal sources of a serve run: SIGTERM first, SIGINT second. cancel() disarms them in that order;
// a signal after that is ignored (the process keeps running until the run returns).
class ShutdownSignalSources {
public:
    ShutdownSignalSources() = default;
    ShutdownSignalSources(ShutdownSignalSources&&) noexcept;
    ShutdownSignalSources& operator=(ShutdownSignalSources&&) noexcept;
    ~ShutdownSignalSources();

    void cancel();

private:
    friend ShutdownSignalSources installShutdownSignalHandlers(std::function<void()> onSignal);
    bool armed_ = false;
};

// Arms both signals: from now on they no longer end the process; each one calls `onSignal` on the main thread.
ShutdownSignalSources installShutdownSignalHandlers(std::function<void()> onSignal);

}  // namespace brevon::serve
