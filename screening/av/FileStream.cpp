#include "screening/av/FileStream.h"

#include "foundation/log/Log.h"

#include <climits>

CFileStream::CFileStream(const std::string& fileName)
    : std::ifstream(fileName, std::ios::in | std::ios::binary), fileName_(fileName) {}

CFileStream::~CFileStream() = default;

int CFileStream::AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

int CFileStream::Release() {
    // acq_rel: every holder's reads happen before the deletion.
    const int left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

void CFileStream::Seek(int64_t position) {
    clear();
    seekg(std::streamoff(position), std::ios::beg);
}

int CFileStream::Size() {
    // A failed stream has no position to go back to; its state is put back
    // instead, so that only the size is measured.
    const std::ios::iostate state = rdstate();
    const std::streampos position = fail() ? std::streampos(-1) : tellg();
    clear();
    seekg(0, std::ios::end);
    const std::streamoff size = tellg();
    if (position != std::streampos(-1)) {
        seekg(position);
    } else {
        clear();
        setstate(state);
    }
    if (size < 0) return -1;
    if (size > INT_MAX) {
        LogFormat(LogSystem, "File %s is too large for the outbreak scanner's stream (%lld bytes)", fileName_.c_str(),
                  static_cast<long long>(size));
        return -1;
    }
    return static_cast<int>(size);
}

void CFileStream::Read(void* buffer, int count, int* bytesRead) {
    int got = 0;
    if (count > 0 && buffer) {
        read(static_cast<char*>(buffer), count);
        got = static_cast<int>(gcount());
    }
    if (bytesRead) *bytesRead = got;
}
