/*
 * Hands each text to a queued job that makes and writes its own temporary file, and collects the
 * names only after the queue has drained, since jobs fill their slots until then.
 */
#include "SMTPEngine/router/CopyWriter.h"

#include "foundation/files/QueueFiles.h"

#include <cstdio>
#include <fstream>
#include <utility>

namespace {

bool WriteText(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // Tested after close, so that a failed flush counts as well.
    return static_cast<bool>(out);
}

} // namespace

std::size_t CopyWriter::Write(const std::string& folder, std::string text) {
    const std::size_t number = files_.size();
    std::string& slot = files_.emplace_back();
    queue_.Post([&slot, folder, text = std::move(text)] {
        std::string file = qm::MakeTempFileName(folder);
        // The slot stays empty, which tells the caller of the failure.
        if (file.empty()) return;
        if (WriteText(file, text))
            slot = std::move(file);
        else
            std::remove(file.c_str());
    });
    return number;
}

std::vector<std::string> CopyWriter::Finish() {
    queue_.Drain();
    std::vector<std::string> files(std::make_move_iterator(files_.begin()), std::make_move_iterator(files_.end()));
    files_.clear();
    return files;
}
