#pragma once
// The system's own exception: a message for the user and where it was raised.
// Thrown by value, caught by reference; the web request controller turns it
// into an error page or an XML error.
#include "foundation/text/Str.h"

class CExceptObj {
public:
    // message may be null (an empty message); formField may be null (empty).
    CExceptObj(const CStr* message, const char* formField, const char* sourcePath, int line, bool flag, int lineNumber,
               int position);
    CExceptObj(const CStr& message, const char* sourcePath, int line);

    int line = 0;              // source line where it was raised
    char sourceFile[260] = {}; // base name of the source file, or "Unknown File"
    CStr message;              // the text for the user
    CStr formField;            // the form or request field the error is about
    bool flag = false;         // set by the access-right checks
    int lineNumber = 0;        // shown as "Line"
    int position = 0;          // shown as "Pos"
    int status = 0;            // the HTTP status of its error page; 0 answers 200

private:
    void SetSourceFile(const char* path);
};
