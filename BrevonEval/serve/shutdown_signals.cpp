#include "BrevonEval/serve/shutdown_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

namespace brevon::serve {

namespace {

// Guards the installed handler and whether sources are armed.
std::mutex& handlerMutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<void()>& installedHandler() {
    static std::function<void()> handler;
    return handler;
}
bool& signalsArmed() {
    static bool armed = false;
    return armed;
}
bool& signalsIgnored() {
    static bool ignored = false;
    return ignored;
}

sigset_t shutdownSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The default effect of a signal nobody watches: end the process the way the signal would have.
[[noreturn]] void dieBy(int signal) {
    std::cout.flush();
    std::cerr.flush();
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
}

// The thread that blocked the signals first (main), which takes them with sigwait.
pthread_t signalThread;
std::once_flag signalThreadOnce;

// Threads that a shared library starts before main() (the BLAS thread pool) do not block the signals, and
// the kernel hands a process signal to one of them whenever the main thread is not inside sigwait (while it
// runs a handler, or before it gets there). With the default action that ended the whole process; this
// handler passes the signal on to the main thread instead, where sigwait takes it.
void forwardToSignalThread(int signal) { pthread_kill(signalThread, signal); }

}  // namespace

void blockShutdownSignals() {
    sigset_t set = shutdownSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::call_once(signalThreadOnce, [] {
        signalThread = pthread_self();
        struct sigaction action {};
        action.sa_handler = forwardToSignalThread;
        action.sa_flags = SA_RESTART;
        sigfillset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    });
}

void runMainTask(std::function<int()> task) {
    blockShutdownSignals();
    std::thread worker([task = std::move(task)] {
        int status = task();
        std::cout.flush();
        std::exit(status);
    });
    worker.detach();
    sigset_t set = shutdownSet();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        std::function<void()> handler;
        {
            std::lock_guard lock(handlerMutex());
            if (signalsArmed()) {
                handler = installedHandler();
            } else if (signalsIgnored()) {
                continue;
            } else {
                dieBy(signal);
            }
        }
        if (handler) handler();
    }
}

ShutdownSignalSources installShutdownSignalHandlers(std::function<void()> onSignal) {
    std::lock_guard lock(handlerMutex());
    installedHandler() = std::move(onSignal);
    signalsArmed() = true;
    signalsIgnored() = true;
    ShutdownSignalSources sources;
    sources.armed_ = true;
    return sources;
}

ShutdownSignalSources::ShutdownSignalSources(ShutdownSignalSources&& other) noexcept
    : armed_(std::exchange(other.armed_, false)) {}

ShutdownSignalSources& ShutdownSignalSources::operator=(ShutdownSignalSources&& other) noexcept {
    if (this != &other) {
        cancel();
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

ShutdownSignalSources::~ShutdownSignalSources() { cancel(); }

void ShutdownSignalSources::cancel() {
    if (!armed_) return;
    armed_ = false;
    std::lock_guard lock(handlerMutex());
    installedHandler() = nullptr;
    signalsArmed() = false;  // still ignored: the signals' default effect is not restored
}

}  // namespace brevon::serve
