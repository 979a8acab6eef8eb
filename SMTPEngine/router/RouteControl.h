#pragma once
// The router's view of a queued message's control file, with marks of what
// has been stored, so that a pass after a failure or a crash stores nothing
// twice.
#include "screening/ctl/CtlFile.h"
#include "screening/ctl/CtlParameters.h"

#include <set>
#include <string>

// The marks it keeps are the router's own keys of CtlKeys.h.
struct RouteControl : CtlRecord {
    // False only when the file cannot be read.
    bool Read(const std::string& controlFile) { return ReadCtlFile(controlFile, *this); }
    // Written whole under a temporary name and renamed over the old file, so
    // a crash leaves the old or the new file, never half of one.
    bool Write(const std::string& messageFile) const { return WriteCtlFile(messageFile, parameters, recipients, 0); }

    std::set<std::string> RedirectsDone() const;
    void AddRedirectDone(const std::string& address);
};
