/*
 * Turns status vectors of the Firebird client into exceptions and builds the tagged entries of its
 * parameter buffers. The append functions that take text check its length before they write, so a
 * refused value leaves the buffer as it was.
 */
#include "database/fb/FbApi.h"

#include "database/fb/FbException.h"

#include <limits>

namespace fb::detail {

std::string StatusText(const ISC_STATUS* status) {
    std::string text;
    const ISC_STATUS* cursor = status;
    char line[1024];
    // fb_interpret moves the cursor to the next message itself and returns 0 after the last, which
    // ends the loop.
    while (fb_interpret(line, sizeof line, &cursor) > 0) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

void Check(const ISC_STATUS* status, const char* context) {
    // A vector that starts with 1 and 0 reports success and returns here.
    if (!(status[0] == 1 && status[1] > 0)) return;
    const long engineCode = static_cast<long>(status[1]);
    const int sqlCode = static_cast<int>(isc_sqlcode(status));
    std::string message = context;
    message += ": ";
    message += StatusText(status);
    message += " (SQLCODE " + std::to_string(sqlCode) + ", engine code " + std::to_string(engineCode) + ")";
    throw SqlException(message, engineCode, sqlCode);
}

void AppendShortClumplet(std::string& buffer, char tag, const std::string& value) {
    if (value.size() > 255) throw LogicException("parameter value too long");
    buffer += tag;
    buffer += static_cast<char>(value.size());
    buffer += value;
}

void AppendWordClumplet(std::string& buffer, char tag, const std::string& value) {
    if (value.size() > std::numeric_limits<unsigned short>::max()) throw LogicException("parameter value too long");
    buffer += tag;
    // The low byte goes first: a length of 300 is written as 44 and 1.
    buffer += static_cast<char>(value.size() & 0xff);
    buffer += static_cast<char>((value.size() >> 8) & 0xff);
    buffer += value;
}

void AppendLongClumplet(std::string& buffer, char tag, unsigned int value) {
    buffer += tag;
    for (int shift = 0; shift < 32; shift += 8) buffer += static_cast<char>((value >> shift) & 0xff);
}

} // namespace fb::detail
