/*
 * Hands out one function-local static mutex, constructed thread-safely on first use.
 */
#include "screening/verify/AccountCreationLock.h"

std::mutex& AccountCreationLock() {
    static std::mutex lock;
    return lock;
}
