/*
 * Notes that a pass was busy and calls the release function once, on the first idle pass after it.
 */
#include "SMTPEngine/router/FreedMemoryReturn.h"

#include <malloc.h>

FreedMemoryReturn::FreedMemoryReturn(std::function<void()> release)
    : release_(release ? std::move(release) : [] { ::malloc_trim(0); }) {}

void FreedMemoryReturn::AfterPass(bool busy) {
    if (busy) {
        busySinceRelease_ = true;
        return;
    }
    if (!busySinceRelease_) return;
    busySinceRelease_ = false;
    release_();
}
