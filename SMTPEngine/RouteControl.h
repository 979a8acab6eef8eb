#pragma once
// The router's view of a queued message's control file, with marks of what
// has been stored, so that a pass after a failure or a crash stores nothing
// twice.
#include "screening/CtlFile.h"
#include "screening/CtlParameters.h"

#include <set>
#include <string>

// The mark a stored recipient gets in its section.
inline constexpr char kRoutedKey[] = "QMRouted";
// The mark a recipient gets just before its row is written: after a crash
// the database tells whether that row committed.
inline constexpr char kPendingKey[] = "QMPending";
// The message-section key that keeps the time the message was first taken,
// which every row of the message carries, across passes.
inline constexpr char kTakenAtKey[] = "QMTakenAt";
// The message-section key that lists redirect addresses already sent to.
inline constexpr char kRedirectsDoneKey[] = "QMRedirectsDone";

struct RouteControl : CtlFileContents {
    // False only when the file cannot be read.
    bool Read(const std::string& controlFile) { return ReadCtlFile(controlFile, *this); }
    // Written whole under a temporary name and renamed over the old file, so
    // a crash leaves the old or the new file, never half of one.
    bool Write(const std::string& messageFile) const { return WriteCtlFile(messageFile, parameters, recipients, 0); }

    std::set<std::string> RedirectsDone() const;
    void AddRedirectDone(const std::string& address);
};
