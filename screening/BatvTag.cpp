#include "screening/BatvTag.h"

#include <strings.h>

bool StripBatvTag(std::string& address) {
    bool removed = false;
    while (address.size() >= 5 && strncasecmp(address.c_str(), "prvs=", 5) == 0) {
        // Without a second "=" there is no tag, and the address stays whole.
        const size_t next = address.find('=', 5);
        if (next == std::string::npos) break;
        address.erase(0, next + 1);
        removed = true;
    }
    return removed;
}
