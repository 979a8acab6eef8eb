#pragma once
// A byte buffer of any size, typically the body of a web request: written in
// pieces, then read and compared through a window of at most 64 KiB. Small
// buffers live in an anonymous shared mapping; large ones in a temporary
// file (in the Temp folder) that is mapped for reading once it is complete.
// Failures throw CExceptObj. Not for use by two threads at once.
#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

class CFilemap {
public:
    static constexpr uint64_t kWindow = 65536;
    // Buffers of this size or more go to a temporary file.
    static constexpr uint64_t kFileThreshold = 51201;

    CFilemap();
    ~CFilemap();
    CFilemap(const CFilemap&) = delete;
    CFilemap& operator=(const CFilemap&) = delete;

    // Prepares an empty buffer of `size` bytes (dropping any earlier one).
    void Create(uint64_t size);
    // Writes bytes at the offset; answers how many were written. A memory
    // buffer takes what fits in the window holding the offset; a file buffer
    // appends (its writer writes in order) until it is first read.
    size_t Write(size_t count, uint64_t offset, const void* bytes);
    // Points `data` at the byte at the offset and answers how many bytes are
    // readable from there within the window; 0 at or beyond the end.
    size_t Read(uint64_t offset, const char** data);
    // 0 when the `length` bytes at the offset equal `text`, across windows.
    int Compare(uint64_t offset, const char* text, size_t length);
    // Unmaps, closes and deletes the temporary file; size 0.
    void Close();

    uint64_t Size() const { return m_size; }
    // The current window, for callers that use its bytes directly.
    const char* WindowData() const { return m_view; }
    uint64_t WindowStart() const { return m_currentWindow; }
    size_t WindowSize() const { return m_windowSize; }
    // The temporary file's name; empty for a memory buffer.
    const std::string& TempFileName() const { return m_tempFileName; }

private:
    void SwitchToReading();
    void MakeWindowCurrent(uint64_t offset);
    void Unmap();
    uint64_t Readable() const;

    uint64_t m_currentWindow = 0;
    size_t m_windowSize = kWindow;
    qm::UniqueFd m_fileHandle; // the temporary file, open for mapping its windows
    char* m_view = nullptr;    // the current window
    bool m_viewIsFile = false;
    uint64_t m_size = 0;
    uint64_t m_fileSize = 0; // bytes in the temporary file once it is read
    std::unique_ptr<std::ofstream> m_tempStream;
    std::string m_tempFileName;
};
