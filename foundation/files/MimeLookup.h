#pragma once
// CMimeLookup: file-name extension -> MIME type, read from a mime.types-style
// file ("type ext ext ..." per line, '#' lines are comments). One table per
// process; the web server types its static files with it and screening the
// attachments of messages.
#include "foundation/threads/Lock.h"

#include <string>
#include <string_view>
#include <vector>

class CMimeLookup {
public:
    static constexpr size_t kMaxExtension = 7;
    static constexpr size_t kMaxType = 127;
    static constexpr size_t kMaxLine = 255;

    virtual ~CMimeLookup() = default;

    static CMimeLookup& Instance();

    // Adds the file's entries to those present; false when it cannot be
    // opened (the table stays as it was).
    bool Load(const std::string& path);
    // The type of the extension (any case), empty when unknown.
    std::string GetType(std::string_view extension);

    size_t Size();
    void Clear();

private:
    struct Entry {
        std::string extension;
        std::string type;
    };
    std::vector<Entry> entries_;
    CRWLock lock_;
};
