#pragma once
// A domain's own logo images: custom_file answers a logo request (without a
// session, so that the log-on page can show it) with the image of the
// request's domain or the default GIF; custom_style_editor uploads and
// removes the images of a domain (or the global ones).
#include "services/XMLDataClass.h"

#include <cstdint>
#include <string>

// Image types (query parameter "type").
enum StyleImageType : int { kStyleLogo = 0, kStyleLogoSmall = 1 };

// The image format the bytes begin with: "image/png", "image/gif",
// "image/jpeg", or empty for anything else.
std::string DetectImageType(const std::string& bytes);
// Whether an uploaded file name ends in an accepted image ending (exact case).
bool HasImageFileEnding(const std::string& name);

class CCustomDomainStyling : public CXMLDataClass {
public:
    // The largest image stored.
    static constexpr int64_t kMaxImageBytes = 1024 * 1024;

    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

private:
    void ServeImage(PageDescriptor& page);
    void SaveUploadedImage();
    void WriteStyleData();
    [[noreturn]] void Refuse(int textId) const;

    int64_t m_domainId = 0;
};
