#pragma once
// CFileStream: the outbreak SDK's stream over one message file, read-only and
// binary. Created with a count of 0; whoever holds it (the SDK's RefPtr) adds
// a reference, and the last release deletes it, so the creator never does.
#include "screening/av/OutbreakSdk.h"

#include <atomic>
#include <fstream>
#include <string>

class CFileStream : public ASAPSDK::IStream, public std::ifstream {
public:
    // A file that cannot be opened leaves the stream failed: reads give 0 bytes.
    explicit CFileStream(const std::string& fileName);

    int AddRef() override;
    int Release() override;
    // Clears end-of-file and failure (a stream without a file stays bad)
    // and moves the read position.
    void Seek(int64_t position) override;
    // The file's size; the read position stays where it was.
    int Size() override;
    void Read(void* buffer, int count, int* bytesRead) override;

protected:
    ~CFileStream() override;

private:
    std::atomic<int> references_{0};
    std::string fileName_;
};
