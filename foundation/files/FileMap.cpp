/*
 * Holds a buffer of bytes that is written first and read afterwards, in anonymous memory below
 * kFileThreshold and in a temporary file from there on. Create picks the form, Write fills it, and
 * the first Read of a file buffer closes the output stream and turns to read-only mapped windows,
 * after which Write throws. Close releases everything and also runs from Create and the
 * destructor.
 */
#include "foundation/files/FileMap.h"

#include "foundation/files/QueueFiles.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/text/Str.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kTextMappingFailed = 1247;
constexpr int kTextViewFailed = 1248;

// The line comes from the caller so that the exception names the place of the failure, not this
// helper.
[[noreturn]] void ThrowText(int id, int error, int line) {
    CStr message;
    message.FormatResource(id, error);
    throw CExceptObj(message, __FILE__, line);
}

[[noreturn]] void ThrowMessage(const char* text, int line) { throw CExceptObj(CStr(text), __FILE__, line); }

} // namespace

CFilemap::CFilemap() = default;

CFilemap::~CFilemap() { Close(); }

void CFilemap::Unmap() {
    // The length must be that of the live mapping: one window for a file, the whole buffer for
    // memory.
    if (m_view) ::munmap(m_view, m_viewIsFile ? m_windowSize : m_size);
    m_view = nullptr;
}

void CFilemap::Close() {
    // Must come first, as Unmap still needs the sizes and the flag that are reset below.
    Unmap();
    m_fileHandle.reset();
    m_tempStream.reset();
    if (!m_tempFileName.empty()) std::remove(m_tempFileName.c_str());
    m_tempFileName.clear();
    m_size = 0;
    m_fileSize = 0;
    m_currentWindow = 0;
    m_viewIsFile = false;
}

void CFilemap::Create(uint64_t size) {
    Close();
    m_windowSize = size_t(size < kWindow ? size : kWindow);
    m_currentWindow = 0;
    if (size < kFileThreshold) {
        // mmap refuses a length of zero, so an empty buffer has no view and reads as empty.
        if (size > 0) {
            void* p = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) ThrowText(kTextMappingFailed, errno, __LINE__);
            m_view = static_cast<char*>(p);
            m_viewIsFile = false;
        }
    } else {
        m_tempFileName = qm::MakeTempFileName();
        if (!m_tempFileName.empty())
            m_tempStream = std::make_unique<std::ofstream>(m_tempFileName, std::ios::binary | std::ios::trunc);
        if (!m_tempStream || !*m_tempStream) {
            Close();
            ThrowMessage("Unable to create temporary file", __LINE__);
        }
    }
    m_size = size;
}

// In file form the bytes are appended and offset is not used, so callers must write in order. In
// memory the count is cut to the room left: 20 bytes at offset 90 of a 100-byte buffer store 10.
size_t CFilemap::Write(size_t count, uint64_t offset, const void* bytes) {
    if (!m_tempFileName.empty()) {
        if (!m_tempStream || !m_tempStream->write(static_cast<const char*>(bytes), std::streamsize(count)))
            ThrowMessage("Unable to write to temporary file", __LINE__);
        return count;
    }
    if (!m_view || offset >= m_size) return 0;
    size_t room = size_t(m_size - offset); // a memory buffer is one window
    size_t n = count < room ? count : room;
    std::memcpy(m_view + offset, bytes, n);
    return n;
}

void CFilemap::SwitchToReading() {
    m_tempStream->close();
    // Closing flushes the last buffered bytes, so a full disk may show only here.
    bool failed = m_tempStream->fail();
    m_tempStream.reset();
    if (failed) ThrowMessage("Unable to write to temporary file", __LINE__);
    m_fileHandle.reset(::open(m_tempFileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!m_fileHandle) ThrowMessage("Unable to read temporary file", __LINE__);
    (void)::posix_fadvise(m_fileHandle.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat st {};
    if (::fstat(m_fileHandle.get(), &st) != 0) ThrowText(kTextMappingFailed, errno, __LINE__);
    m_fileSize = uint64_t(st.st_size);
    m_viewIsFile = true;
    m_view = nullptr;
    if (m_fileSize > 0) {
        m_currentWindow = 1; // not a window start: forces the first mapping
        MakeWindowCurrent(0);
    }
}

// For a file this is 0 until SwitchToReading has measured it, which is why Read switches before
// asking.
uint64_t CFilemap::Readable() const { return m_tempFileName.empty() ? (m_view ? m_size : 0) : m_fileSize; }

void CFilemap::MakeWindowCurrent(uint64_t offset) {
    if (!m_viewIsFile) return; // a memory buffer is one window, always mapped
    // Rounds down to a window start. In a file of 2.5 windows, an offset in the last half gives
    // start 2 * kWindow and a mapping of half a window.
    uint64_t start = offset - offset % kWindow;
    if (m_view && start == m_currentWindow) return;
    uint64_t rest = m_fileSize - start;
    // Must precede the new m_windowSize, since Unmap releases the old window by its old length. If
    // mapping then fails, m_view stays null and the next call tries again.
    Unmap();
    m_windowSize = size_t(rest <= kWindow ? rest : kWindow);
    void* p = ::mmap(nullptr, m_windowSize, PROT_READ, MAP_SHARED, m_fileHandle.get(), off_t(start));
    if (p == MAP_FAILED) ThrowText(kTextViewFailed, errno, __LINE__);
    m_view = static_cast<char*>(p);
    m_currentWindow = start;
}

// Returns the bytes available up to the end of the current window, so callers advance by the
// result until it is 0. The pointer holds only until another window is mapped or the buffer is
// closed.
size_t CFilemap::Read(uint64_t offset, const char** data) {
    *data = nullptr;
    if (m_tempStream) SwitchToReading();
    if (offset >= Readable()) return 0;
    MakeWindowCurrent(offset);
    uint64_t within = offset - m_currentWindow;
    *data = m_view + within;
    return size_t(m_windowSize - within);
}

// Answers 0 for equal and 1 for different or too short, not an order.
int CFilemap::Compare(uint64_t offset, const char* text, size_t length) {
    const char* p = nullptr;
    size_t n = Read(offset, &p);
    if (n == 0) return 1;
    if (n >= length) return std::memcmp(p, text, length) != 0 ? 1 : 0;
    for (size_t i = 0; i < length; ++i) {
        if (n == 0) {
            // The text crosses a window end: with 4 bytes left of 6, the fifth is fetched at
            // offset + 4, and p moves to the new mapping.
            n = Read(offset + i, &p);
            if (n == 0) return 1;
        }
        if (*p != text[i]) return 1;
        ++p;
        --n;
    }
    return 0;
}
