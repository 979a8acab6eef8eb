/*
 * Gives each thread its own context record, empty until set.
 */
#include "foundation/threads/ThreadContext.h"

namespace {
thread_local ThreadContext currentContext;
}

ThreadContext& CurrentThreadContext() { return currentContext; }
