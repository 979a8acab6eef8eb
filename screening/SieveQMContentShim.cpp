// DISPATCH-SHIM: stands in for the dispatch work's definitions until it lands.
#include "foundation/files/MimeLookup.h"
#include "screening/SieveQM.h"
#include "screening/TextExtraction.h"

#include <strings.h>
#include <algorithm>

// A pattern with a slash must equal the whole type, ignoring case. One without a slash is compared
// with the main type alone, so "image" matches "image/png" but "image/gif" does not.
bool CSieveQM::MatchContentType(const std::string& pattern, const std::string& type) {
    if (pattern.find('/') != std::string::npos) return ::strcasecmp(pattern.c_str(), type.c_str()) == 0;
    const std::string main = type.substr(0, type.find('/'));
    return ::strcasecmp(pattern.c_str(), main.c_str()) == 0;
}

bool CSieveQM::IsAttachmentCandidate(const std::string& extension, const std::string& declaredType,
                                     const BodyTestChain& chain) {
    const std::string extensionType = CMimeLookup::Instance().GetType(extension);
    // The type looked up from the extension is tried only when it differs from the declared one,
    // since an equal type would just repeat the same comparison.
    const bool differ = ::strcasecmp(extensionType.c_str(), declaredType.c_str()) != 0;
    for (const SieveTest* test : chain) {
        if (!test) continue;
        const auto& tags = test->args.tags;
        // A test with the content tag goes by its type list alone and never asks about the
        // extension.
        if (std::find(tags.begin(), tags.end(), SieveTagContent) != tags.end()) {
            for (const std::string& type : test->args.contentTypes)
                if (MatchContentType(type, declaredType) || (differ && MatchContentType(type, extensionType)))
                    return true;
        } else if (IsFilterableExtension(extension)) {
            return true;
        }
    }
    return false;
}
