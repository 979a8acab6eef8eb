#pragma once
// Reading zip and rar archives for the content tests. An archive is hostile
// input: its entry names never become paths (each entry's data goes to a
// temporary file the caller names), and entry data is streamed with a byte
// cap, so a header that lies about its size or a bomb costs at most the cap.
#include <cstdint>
#include <string>

struct archive;

class CArchiveReader {
public:
    CArchiveReader();
    ~CArchiveReader();
    CArchiveReader(const CArchiveReader&) = delete;
    CArchiveReader& operator=(const CArchiveReader&) = delete;

    // zip or rar (v4 and v5), by content, not by name. The memory must stay
    // put while the reader is open.
    bool OpenMemory(const std::string& data);
    bool OpenFile(const std::string& path);

    enum class Next { Entry, End, Error };
    struct Entry {
        std::string name;
        int64_t declaredSize = 0; // what the header says; may lie
        bool regularFile = false; // directories and links carry no data
    };
    Next NextEntry(Entry& entry);

    struct Copy {
        int64_t written = 0;
        bool overLimit = false; // more data than `limit` bytes; written stops at the limit
        bool readFailed = false;
        bool writeFailed = false;
    };
    // The current entry's data into the open file, at most `limit` bytes.
    Copy CopyEntryTo(int fd, int64_t limit);

private:
    void Close();
    archive* archive_ = nullptr;
    bool entriesSeen_ = false;
};

// The extension an item keeps for its temporary file: the text after the
// name's last "." when it is 1 to 10 ASCII letters or digits, in lower case;
// empty otherwise (such an item is not looked at).
std::string ItemExtension(const std::string& name);

// A new temporary file for an item, created exclusively with mode 0600 and
// named by the program (the extension only from ItemExtension). Empty when
// none could be made; `fd` is open for writing otherwise.
std::string CreateItemFile(const std::string& extension, int& fd);
