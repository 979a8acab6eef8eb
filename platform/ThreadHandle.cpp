/*
 * Starts detached threads and reports their end through a State that the handle and the running
 * thread share, so either may go away first. Start passes a heap-allocated Launch to ThreadMain,
 * which takes ownership, runs the body, drops the message queue and signals the end.
 */
#include "platform/ThreadHandle.h"

#include "platform/ThreadMessages.h"

#include <pthread.h>

namespace qm {

namespace {

struct Launch {
    uint32_t id;
    std::shared_ptr<ThreadHandle::State> state;
    std::function<void()> body;
};

void* ThreadMain(void* arg) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
    detail::AdoptThreadId(launch->id);
    launch->body();
    detail::ReleaseMessageQueue();
    // Set still needs the state after the Launch is gone, and the handle may already be destroyed.
    auto state = std::move(launch->state);
    launch.reset(); // the body's captures go before anyone sees the end
    state->ended.Set();
    return nullptr;
}

} // namespace

std::unique_ptr<ThreadHandle> ThreadHandle::Start(std::function<void()> body, int* error, uint32_t* idOut) {
    auto state = std::make_shared<State>();
    uint32_t id = detail::AllocateThreadId();
    if (idOut) *idOut = id;
    auto* launch = new Launch{id, state, std::move(body)};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, ThreadMain, launch);
    pthread_attr_destroy(&attr);
    // ThreadMain never ran, so the Launch still belongs to this function.
    if (rc != 0) {
        delete launch;
        if (error) *error = rc;
        return nullptr;
    }
    return std::unique_ptr<ThreadHandle>(new ThreadHandle(id, std::move(state)));
}

} // namespace qm
