#include "foundation/mail/AttachmentSplit.h"

#include "foundation/files/FileHelpers.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/Log.h"
#include "foundation/text/HeaderList.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

constexpr std::size_t kMaxLine = 3071;
constexpr std::size_t kBlock = 4096;

// Cuts a stream into lines: bytes up to and including CR LF, or a run of
// kMaxLine bytes without one. The bytes are never changed.
class LineReader {
public:
    explicit LineReader(std::istream& in) : in_(in) {}
    bool Next(std::string& line) {
        line.clear();
        while (true) {
            if (pos_ == len_) {
                in_.read(buf_, kBlock);
                len_ = static_cast<std::size_t>(in_.gcount());
                pos_ = 0;
                if (len_ == 0) return !line.empty();
            }
            const char c = buf_[pos_++];
            line.push_back(c);
            if (c == '\n' && line.size() >= 2 && line[line.size() - 2] == '\r') return true;
            if (line.size() == kMaxLine) return true;
        }
    }

private:
    std::istream& in_;
    char buf_[kBlock];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

bool AppendFile(std::ostream& out, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char buf[kBlock];
    while (in) {
        in.read(buf, sizeof buf);
        if (in.gcount() > 0) out.write(buf, in.gcount());
    }
    return true;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The boundary value of a Content-Type value, unquoted; empty when none.
std::string BoundaryOf(const std::string& contentType) {
    const char* at = FindNoCase(contentType.c_str(), "boundary=");
    if (!at) return {};
    std::string value(at + 9, std::min<std::size_t>(255, std::strlen(at + 9)));
    auto trim = [](std::string& s) {
        const char* blanks = " \t\r\n";
        const auto first = s.find_first_not_of(blanks);
        if (first == std::string::npos) {
            s.clear();
            return;
        }
        s = s.substr(first, s.find_last_not_of(blanks) - first + 1);
    };
    trim(value);
    const auto semi = value.find(';');
    if (semi != std::string::npos) value.resize(semi);
    trim(value);
    if (!value.empty() && value.front() == '"') value.erase(0, 1);
    if (!value.empty() && value.back() == '"') value.pop_back();
    return value;
}

// Boundary lines are matched exactly, as MIME defines them.
bool BeginsWith(const std::string& line, const std::string& prefix) {
    return line.size() >= prefix.size() && line.compare(0, prefix.size(), prefix) == 0;
}

// The top-level parts of a message as its lines go by: the headers give
// the boundary, and each body line is inside a part or between them.
class TopLevelParts {
public:
    // A header line; true once the blank line ends the headers.
    bool Header(const std::string& line) {
        if (line != "\r\n") {
            std::string bare = line;
            while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
            headers_.AddLine(bare.c_str());
            return false;
        }
        headers_.Flush();
        CStr contentType;
        if (headers_.Find("content-type:", contentType)) {
            const std::string value = BoundaryOf(contentType);
            if (!value.empty()) {
                boundary_ = "--" + value;
                closing_ = boundary_ + "--";
            }
        }
        return true;
    }
    bool Multipart() const { return !boundary_.empty(); }
    // A body line; afterwards InPart() says whether it belongs to a part.
    void Body(const std::string& line) {
        if (BeginsWith(line, closing_)) {
            inPart_ = false;
        } else if (BeginsWith(line, boundary_)) {
            inPart_ = false;
            afterBoundary_ = true;
        } else if (afterBoundary_) {
            inPart_ = true;
            afterBoundary_ = false;
        }
    }
    bool InPart() const { return inPart_; }

private:
    CMsgHeaders headers_;
    std::string boundary_, closing_;
    bool inPart_ = false, afterBoundary_ = false;
};

// What a split of the message would come to, found by reading it alone.
enum class SplitOutcome { KeepWhole, Unclosed, MovesParts };

SplitOutcome PlanSplit(std::istream& in) {
    TopLevelParts parts;
    LineReader reader(in);
    std::string line;
    bool headersDone = false, moves = false;
    std::int64_t partBytes = 0;
    while (reader.Next(line)) {
        if (!headersDone) {
            headersDone = parts.Header(line);
            continue;
        }
        if (!parts.Multipart() || line == kAttachmentMarkerLine) return SplitOutcome::KeepWhole;
        const bool wasInPart = parts.InPart();
        parts.Body(line);
        if (wasInPart && !parts.InPart()) {
            moves = moves || partBytes >= kAttachmentThreshold;
            partBytes = 0;
        }
        if (parts.InPart()) partBytes += static_cast<std::int64_t>(line.size());
    }
    if (!headersDone || !parts.Multipart()) return SplitOutcome::KeepWhole;
    if (parts.InPart()) return SplitOutcome::Unclosed;
    return moves ? SplitOutcome::MovesParts : SplitOutcome::KeepWhole;
}

void RemoveFiles(const std::string& folder, std::vector<std::string>& names) {
    for (const auto& name : names) std::remove((folder + name).c_str());
    names.clear();
}

} // namespace

bool StoredWhole(std::string_view text) {
    if (static_cast<std::int64_t>(text.size()) < kAttachmentThreshold) return true;
    std::istringstream in{std::string(text)};
    return PlanSplit(in) != SplitOutcome::MovesParts;
}

bool StripAttachments(const std::string& path, std::vector<std::string>& names, const std::string& folder) {
    const std::int64_t size = qm::GetFileSize64(path);
    if (size < kAttachmentThreshold) // also when it cannot be read
        return true;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    names.clear();
    // Most messages keep every part: they are only read, never copied.
    switch (PlanSplit(in)) {
    case SplitOutcome::KeepWhole: return true;
    case SplitOutcome::Unclosed: return false;
    case SplitOutcome::MovesParts: break;
    }
    in.clear();
    in.seekg(0);
    // The rewritten text is made beside the message, so that it can replace
    // the file in one rename.
    const std::string temp = qm::MakeTempFileName(FolderOf(path));
    if (temp.empty()) return false;
    std::ofstream tempOut(temp, std::ios::binary | std::ios::trunc);
    if (!tempOut) {
        std::remove(temp.c_str());
        return false;
    }

    TopLevelParts parts;
    bool headersDone = false;
    std::unique_ptr<std::ofstream> part; // the attachment file being written
    std::string partPath;

    // Every way out but success leaves the message file as it was.
    auto giveUp = [&](bool result) {
        part.reset();
        tempOut.close();
        std::remove(temp.c_str());
        RemoveFiles(folder, names);
        return result;
    };
    auto finishPart = [&]() -> bool {
        part->close();
        part.reset();
        if (qm::GetFileSize64(partPath) >= kAttachmentThreshold) {
            tempOut.write(kAttachmentMarkerLine.data(), kAttachmentMarkerLine.size());
        } else {
            if (!AppendFile(tempOut, partPath)) return false;
            std::remove(partPath.c_str());
            names.pop_back();
        }
        return true;
    };

    LineReader reader(in);
    std::string line;
    while (reader.Next(line)) {
        if (!headersDone) {
            headersDone = parts.Header(line);
            tempOut.write(line.data(), static_cast<std::streamsize>(line.size()));
            continue;
        }
        if (!parts.Multipart()) return giveUp(true);            // not multipart: stored as it is
        if (line == kAttachmentMarkerLine) return giveUp(true); // keep a look-alike marker from being joined
        parts.Body(line);
        const bool inPart = parts.InPart();
        if (!inPart && part) {
            if (!finishPart()) return giveUp(false);
        }
        if (inPart && !part) {
            partPath = qm::CreateQueueFileName(folder, "MSG", "QM", true);
            if (!partPath.empty()) part = std::make_unique<std::ofstream>(partPath, std::ios::binary | std::ios::trunc);
            if (partPath.empty() || !*part) {
                const int err = errno;
                LogFormat(LogSystem, CStr(1244).c_str(), err, (partPath.empty() ? folder : partPath).c_str());
                if (!partPath.empty()) std::remove(partPath.c_str());
                return giveUp(false);
            }
            names.push_back(partPath.substr(folder.size()));
        }
        std::ostream& out = part ? static_cast<std::ostream&>(*part) : tempOut;
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    in.close();
    if (!headersDone || !parts.Multipart()) return giveUp(true);
    if (parts.InPart()) return giveUp(false);       // the last part was never closed
    if (names.empty()) return giveUp(true); // nothing moved out: the file is the body as it is
    tempOut.close();
    if (tempOut.fail() || std::rename(temp.c_str(), path.c_str()) != 0) return giveUp(false);
    return true;
}

bool RejoinAttachments(const std::string& path, std::vector<std::string>& names, const std::string& folder) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string temp = qm::MakeTempFileName(FolderOf(path));
    if (temp.empty()) return false;
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::remove(temp.c_str());
        return false;
    }
    LineReader reader(in);
    std::string line;
    bool headersDone = false;
    std::size_t next = 0;
    while (reader.Next(line)) {
        if (!headersDone) {
            headersDone = line == "\r\n";
        } else if (line == kAttachmentMarkerLine) {
            if (next < names.size()) {
                if (!AppendFile(out, folder + names[next]))
                    LogFormat(LogSystem, "Attachment file %s of a stored message is missing",
                              (folder + names[next]).c_str());
                ++next;
            }
            continue;
        }
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(next));
    in.close();
    out.close();
    if (out.fail() || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}
