#pragma once
// The text rules of fetched mail: which recipients a message names in its
// Received and address headers, which client address it came from, the key
// that recognises the same message fetched twice, and whether a message
// arrived with the size the server listed for it.
#include <cstdint>
#include <string>
#include <vector>

class CMsgHeaders;
struct PopSourceRecord;

// The "for" address of one Received header value; empty when it has none.
// An address without '@' gets "@" and domainName.
std::string RecipientFromReceived(std::string value, const std::string& domainName);
// The addresses of a joined address-header list, in order, each completed
// with domainName when it lacks '@', cut to 254 characters when it has 256
// or more, and left out when it holds a blank, control or 8-bit byte.
std::vector<std::string> RecipientItems(std::string list, const std::string& domainName);
// Values of every header of that name, each followed by ',', at most 5000
// characters (a value that does not fit ends the list there).
std::string JoinHeaderValues(CMsgHeaders& headers, const char* name);
// Four decimal numbers from 0 to 255 separated by dots.
bool IsDottedQuad(const std::string& text);
// The client address from the account's IP header or its Received headers;
// empty when neither yields a dotted quad.
std::string ClientIpFromHeaders(CMsgHeaders& headers, const PopSourceRecord& account);
// The text inside the Message-ID's angle brackets, else the lower-case hex
// MD5 of the From, Subject and Date values; empty when the message has none
// of them (or only an empty Message-ID): nothing then tells it from another
// message, so it is never taken for one.
std::string DuplicateKey(CMsgHeaders& headers);
// The size a message arrived with is too far from the one the listing gave
// for both to be the same message: they are more than a thirty-second of
// the listed size plus 16 bytes apart. Servers count the last line's end,
// or a line end, a little differently; a message cut short, or run into
// what follows it, is further off.
bool FarFromListedSize(int64_t received, int64_t listed);
