#pragma once
// Internal to the client layer: the C API of fbclient and status checking.
#include <ibase.h>

#include <string>

namespace fb::detail {

static_assert(sizeof(FB_API_HANDLE) == sizeof(unsigned int), "the layer keeps client handles as unsigned int");

// Throws SqlException when the status vector holds an error.
void Check(const ISC_STATUS* status, const char* context);

// The text of a status vector, one message per line.
std::string StatusText(const ISC_STATUS* status);

// Appends a clumplet with a one-byte length.
void AppendShortClumplet(std::string& buffer, char tag, const std::string& value);
// Appends a clumplet with a two-byte little-endian length (services manager).
void AppendWordClumplet(std::string& buffer, char tag, const std::string& value);
// Appends a tag followed by a four-byte little-endian number.
void AppendLongClumplet(std::string& buffer, char tag, unsigned int value);

} // namespace fb::detail
