#pragma once
// One log file slot: the open file of one log type, its logical end (text
// stops at the first zero byte of pre-allocated space), its banners, its
// day and size roll-over. Used only by the log thread (and, serialised with
// it, by the log viewer's delete).
#include <string>

#include "foundation/log/LogSettings.h"
#include "platform/UniqueFd.h"

class CLogFile {
public:
    CLogFile() = default;
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;
    ~CLogFile();

    void Configure(const std::string& slotName, bool banner, const LogSettings* settings);

    // Builds the name for today and opens the file; false leaves the slot closed.
    bool Open(bool overwrite, bool reload);
    // Cuts the file at its logical end; the closing banner only when asked
    // and this is the banner slot.
    void Close(bool withBanner);
    // Day change, replaced or deleted file, and size limit, before a line.
    void CheckRollover();
    // Writes the text with CR LF line ends; opens the slot first when closed.
    bool Write(const std::string& text);
    void Flush();

    bool IsOpen() const { return bool(fd_); }
    const std::string& FileName() const { return fileName_; }
    long long LogicalSize() const { return logicalSize_; }

    // The name the slot's file has today.
    std::string BuildFileName() const;
    // "name(%d).OLD" from the file name cut at its last ".".
    static std::string BackupName(const std::string& fileName, int number);

private:
    bool WriteRaw(const std::string& bytes);
    void PreAllocate();
    void FindLogicalEnd(long long physicalSize);
    bool FileWasReplaced() const;
    void RollOverBySize();

    std::string slotName_;
    bool banner_ = false;
    const LogSettings* settings_ = nullptr;

    std::string fileName_;
    qm::UniqueFd fd_;
    bool dirty_ = false;
    long long logicalSize_ = 0;
    int weekdayAtOpen_ = 0;
    long long preAllocatedBlocks_ = 0;
    unsigned long long device_ = 0;
    unsigned long long inode_ = 0;
};

// Banner texts.
std::string OpeningBanner();
std::string ClosingBanner();
