#pragma once
// Small pieces of page XML that several pages write.
#include "services/URLDecoder.h"

// The fixed links as a "URLs" element after the cursor's element, the
// cursor left on it.
void AddUrlsElement(CXmlDocument& doc);

// The UserRights section of the caller's domain, global rows filling the gaps.
void WriteCallerRights(CISAPIData& request);
