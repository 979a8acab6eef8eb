/*
 * Posts each removal to the work queue as one task that owns its paths.
 */
#include "SMTPEngine/router/FileRemover.h"

#include <cstdio>
#include <utility>

void FileRemover::Remove(std::string path, std::string then) {
    queue_.Post([path = std::move(path), then = std::move(then)] {
        std::remove(path.c_str());
        if (!then.empty()) std::remove(then.c_str());
    });
}
