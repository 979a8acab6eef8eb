/*
 * Streams the entries of zip and rar archives through libarchive into files the caller has open,
 * and creates those files. An open call replaces any archive already open; then NextEntry steps to
 * a header and CopyEntryTo drains that entry's data. The archive is read forwards only, so an
 * entry must be copied before the next header is asked for. ItemExtension reduces an entry name to
 * a checked extension, the one part of the name CreateItemFile is meant to receive. Failures come
 * back as return values and flags.
 */
#include "screening/content/ArchiveExpand.h"

#include "foundation/files/QueueFiles.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

constexpr size_t kBlockSize = 65536;
constexpr size_t kMaxExtension = 10;

// A write may take fewer bytes than asked, so the loop goes on from where it stopped. An
// interrupted call is repeated; a result of 0 counts as failure, as it could otherwise loop for
// ever.
bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

} // namespace

CArchiveReader::CArchiveReader() = default;

CArchiveReader::~CArchiveReader() { Close(); }

// Resetting the pointer makes a second Close harmless and lets NextEntry and CopyEntryTo see that
// nothing is open.
void CArchiveReader::Close() {
    if (archive_) archive_read_free(archive_);
    archive_ = nullptr;
    entriesSeen_ = false;
}

namespace {
// Only zip and the two rar formats are enabled, and no compression filter around them, so a tar or
// a gzip-wrapped zip is not accepted.
archive* NewReader() {
    archive* a = archive_read_new();
    if (!a) return nullptr;
    archive_read_support_filter_none(a);
    archive_read_support_format_zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    return a;
}
} // namespace

bool CArchiveReader::OpenMemory(const std::string& data) {
    Close();
    archive_ = NewReader();
    if (!archive_) return false;
    if (archive_read_open_memory(archive_, data.data(), data.size()) != ARCHIVE_OK) {
        Close();
        return false;
    }
    return true;
}

bool CArchiveReader::OpenFile(const std::string& path) {
    Close();
    archive_ = NewReader();
    if (!archive_) return false;
    if (archive_read_open_filename(archive_, path.c_str(), kBlockSize) != ARCHIVE_OK) {
        Close();
        return false;
    }
    return true;
}

CArchiveReader::Next CArchiveReader::NextEntry(Entry& entry) {
    if (!archive_) return Next::Error;
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(archive_, &e);
    if (rc == ARCHIVE_EOF) return Next::End;
    // A warning (an unreadable attribute, say) still gives a usable entry.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Next::Error;
    entriesSeen_ = true;
    // libarchive gives null when the name cannot be expressed in the current locale, so the UTF-8
    // form is tried next. The name is copied because the entry belongs to the archive and is
    // reused for the next header.
    const char* name = archive_entry_pathname(e);
    if (!name) name = archive_entry_pathname_utf8(e);
    entry.name = name ? name : "";
    // A header without a size gives 0, so 0 does not prove that the entry is empty.
    entry.declaredSize = archive_entry_size_is_set(e) ? int64_t(archive_entry_size(e)) : 0;
    entry.regularFile = archive_entry_filetype(e) == AE_IFREG;
    return Next::Entry;
}

CArchiveReader::Copy CArchiveReader::CopyEntryTo(int fd, int64_t limit) {
    Copy copy;
    if (!archive_) {
        copy.readFailed = true;
        return copy;
    }
    std::vector<char> block(kBlockSize);
    for (;;) {
        const la_ssize_t n = archive_read_data(archive_, block.data(), block.size());
        if (n == 0) break;
        if (n < 0) {
            copy.readFailed = true;
            break;
        }
        // With a limit of 100000, the first block of 65536 fits; a second full block finds room
        // for 34464, which are written before overLimit is set. Data ending exactly at the limit
        // is not over it, because the next read returns 0.
        const int64_t room = limit - copy.written;
        // A negative limit is clamped here, so nothing is written and the first data read sets
        // overLimit.
        const size_t take = size_t(std::min<int64_t>(n, std::max<int64_t>(room, 0)));
        if (take > 0 && !WriteAll(fd, block.data(), take)) {
            copy.writeFailed = true;
            break;
        }
        copy.written += int64_t(take);
        if (int64_t(n) > room) {
            // Reading stops here: the rest of the entry is never inflated.
            copy.overLimit = true;
            break;
        }
    }
    return copy;
}

// "docs/Report.PDF" gives "pdf" and "a.tar.gz" gives "gz". "name." gives nothing, and so does
// "dir.x/file", because of the slash after the last dot.
std::string ItemExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > kMaxExtension) return {};
    for (char& c : extension) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit) return {};
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return extension;
}

// MakeTempFileName leaves an existing placeholder file that reserves the name. Each path out of
// this function either returns that file or unlinks it, and up to 16 names are tried.
std::string CreateItemFile(const std::string& extension, int& fd) {
    fd = -1;
    for (int tried = 0; tried < 16; ++tried) {
        const std::string placeholder = qm::MakeTempFileName();
        if (placeholder.empty()) return {};
        if (extension.empty()) {
            // There is no O_CREAT: the placeholder itself is the item's file. O_NOFOLLOW refuses
            // it if a symbolic link has taken its place.
            fd = ::open(placeholder.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) ::unlink(placeholder.c_str());
            return fd < 0 ? std::string() : placeholder;
        }
        // "QM1F.TMP" becomes "QM1F.pdf": the extractors choose by extension.
        const std::string path = placeholder.substr(0, placeholder.rfind('.') + 1) + extension;
        // O_EXCL makes the open fail if anything already has this name, a link included, so no
        // existing file is overwritten.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Saved at once because the unlink that follows may change errno.
        const int error = errno;
        ::unlink(placeholder.c_str());
        if (fd >= 0) return path;
        // Only a name already taken is worth another try; other errors, such as a full disk, would
        // most likely repeat.
        if (error != EEXIST) return {};
    }
    return {};
}
