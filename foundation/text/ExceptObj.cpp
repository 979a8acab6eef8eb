#include "foundation/text/ExceptObj.h"

#include <cstring>

CExceptObj::CExceptObj(const CStr* message_, const char* formField_, const char* sourcePath, int line_, bool flag_,
                       int lineNumber_, int position_)
    : line(line_), flag(flag_), lineNumber(lineNumber_), position(position_) {
    if (message_) message = *message_;
    if (formField_) formField = formField_;
    SetSourceFile(sourcePath);
}

CExceptObj::CExceptObj(const CStr& message_, const char* sourcePath, int line_) : line(line_), message(message_) {
    SetSourceFile(sourcePath);
}

// The file's name without its folders; a path without any folder separator
// ("/" here, "\" as written by older callers) gives "Unknown File".
void CExceptObj::SetSourceFile(const char* path) {
    const char* base = nullptr;
    if (path)
        for (const char* p = path; *p; ++p)
            if (*p == '/' || *p == '\\') base = p + 1;
    const char* name = base ? base : "Unknown File";
    std::strncpy(sourceFile, name, sizeof sourceFile - 1);
    sourceFile[sizeof sourceFile - 1] = '\0';
}
