#pragma once
// Gives the memory the mail path freed back to the system once the queue has
// drained. The receive, send and router threads each allocate from a heap
// arena of their own; a load leaves those arenas mostly free but still
// mapped, since an arena gives back only the free space at its very end.
// Once per busy stretch, on the first pass that finds nothing to do, the
// free pages of every arena are released.
#include <functional>

class FreedMemoryReturn {
public:
    // `release` gives the free pages back (malloc_trim by default).
    explicit FreedMemoryReturn(std::function<void()> release = {});

    // After each routing pass: `busy` when it routed, found messages still
    // being written, or found deliveries due.
    void AfterPass(bool busy);

private:
    std::function<void()> release_;
    bool busySinceRelease_ = false;
};
