#pragma once
// Recipients' rewritten copies written to new temporary files on threads of
// its own: making a file has the file system look for a free inode, so
// the router hands over each copy's text and goes on deciding the next
// message, and waits for the files only when the rows are to be stored.
#include "SMTPEngine/router/WorkQueue.h"

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

class CopyWriter {
public:
    explicit CopyWriter(std::size_t threads = 2) : queue_(threads) {}
    CopyWriter(const CopyWriter&) = delete;
    CopyWriter& operator=(const CopyWriter&) = delete;

    // Queues `text` for a new temporary file in `folder`; answers the copy's
    // number, counted from 0 since the last Finish.
    std::size_t Write(const std::string& folder, std::string text);
    // Waits for the queued copies; answers each one's file by its number,
    // empty for one that could not be written (no file left of it).
    std::vector<std::string> Finish();

private:
    // Filled by the jobs; a deque keeps each slot in place as more come.
    // Declared first, so that it outlives the jobs the queue runs at its end.
    std::deque<std::string> files_;
    WorkQueue queue_;
};
