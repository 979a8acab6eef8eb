#pragma once
// Removing a BATV tag ("prvs=<tag>=") from the front of an address.
#include <string>

// While the address begins with "prvs=" (any case), drops everything up to
// and including the first "=", then up to and including the next one. True
// when anything was removed. The tag is not checked; "prvs=" without a
// second "=" is left as it is.
bool StripBatvTag(std::string& address);
