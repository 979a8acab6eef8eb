#pragma once
// InboundGroup: fetched messages that finish together, made durable in the
// Inbound queue with one pass of syncs. Each message file and its control
// file's text are synced once (their write-back started for all of them
// first), the control files take their names and each folder is synced once
// for the whole group. A message counts as queued only once its control file
// is in place and synced; the lock files stay, so the router takes none of
// them before the caller has recorded the group.
#include "platform/UniqueFd.h"

#include <string>
#include <string_view>
#include <vector>

// Writes the whole text to fd; false (errno set) when it cannot.
bool WriteWhole(int fd, std::string_view text);

class InboundGroup {
public:
    InboundGroup() = default;
    InboundGroup(const InboundGroup&) = delete;
    InboundGroup& operator=(const InboundGroup&) = delete;
    ~InboundGroup();

    // A message file, written whole through fd, with its control file's text.
    void Add(const std::string& messageFile, qm::UniqueFd fd, std::string controlText);
    size_t Size() const { return files_.size(); }

    // Makes every message of the group durable with its control file. False
    // (and *error the errno) when any file could not be written or synced:
    // then no control file of the group is left behind.
    bool Store(int* error);
    // Removes the control files Store put in place, when the group could
    // not be recorded: the messages are then fetched again.
    void Undo();

private:
    struct File {
        std::string message;
        qm::UniqueFd messageFd;
        std::string control;
        std::string controlText;
        std::string temp; // the control file under its temporary name
        qm::UniqueFd tempFd;
    };
    bool WriteTemps(int* error);
    void RemoveTemps();

    std::vector<File> files_;
};
