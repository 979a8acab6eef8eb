/*
 * Carries signals from the handler to Event objects through a pipe, because a handler may not take
 * locks. OnSignal writes the signal number as one byte; the watcher thread reads it and sets the
 * matching event. routeMutex guards the event pointers and the thread object. Handlers are
 * installed only after the pipe and the thread exist.
 */
#include "platform/SignalEvents.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

namespace qm {

namespace {

int pipeFds[2] = {-1, -1};
std::mutex routeMutex;
Event* shutdownEvent = nullptr;
Event* reinitializeEvent = nullptr;
std::thread watcher;
// Signal numbers start at 1, which leaves 0 free for this.
constexpr unsigned char kStopWatcher = 0;

void OnSignal(int sig) {
    // write may change errno, and the interrupted code may be about to read it.
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

void Watch(int readFd) {
    for (;;) {
        unsigned char byte;
        ssize_t n = ::read(readFd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kStopWatcher) return;
        // Held while the event is set, so once StopRoutingSignals has cleared the pointers the
        // watcher touches neither event.
        std::lock_guard<std::mutex> lock(routeMutex);
        if (byte == SIGHUP) {
            if (reinitializeEvent) reinitializeEvent->Set();
        } else if (shutdownEvent) {
            shutdownEvent->Set();
        }
    }
}

void Handle(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
}

} // namespace

bool RouteSignalsToEvents(Event& shutdown, Event& reinitialize) {
    {
        std::lock_guard<std::mutex> lock(routeMutex);
        shutdownEvent = &shutdown;
        reinitializeEvent = &reinitialize;
        // On a second call the pipe and thread are already there, and only the pointers change.
        if (watcher.joinable()) return true;
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        // A full pipe drops the signal rather than blocking the handler;
        // the events are already set then.
        ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
        try {
            watcher = std::thread(Watch, pipeFds[0]);
        } catch (const std::system_error& e) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            pipeFds[0] = pipeFds[1] = -1;
            errno = e.code().value();
            return false;
        }
    }
    Handle(SIGTERM, OnSignal);
    Handle(SIGINT, OnSignal);
    Handle(SIGHUP, OnSignal);
    return true;
}

void StopRoutingSignals() {
    // The defaults come back first, so later signals no longer go to the pipe that is closed
    // below.
    Handle(SIGTERM, SIG_DFL);
    Handle(SIGINT, SIG_DFL);
    Handle(SIGHUP, SIG_DFL);
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(routeMutex);
        if (!watcher.joinable()) return;
        // Joined after the lock is released: Watch takes routeMutex for a byte still in the pipe,
        // and joining under the lock would deadlock.
        ending = std::move(watcher);
        shutdownEvent = nullptr;
        reinitializeEvent = nullptr;
    }
    unsigned char stop = kStopWatcher;
    ssize_t n;
    do n = ::write(pipeFds[1], &stop, 1);
    while (n < 0 && errno == EINTR);
    ending.join();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

} // namespace qm
