#pragma once
// quarantine_manager: carries out the links of a user's quarantine report
// without a log-on. The link's user id and report key are its authority;
// it acts only on messages in that user's own quarantine. A GET only shows
// what the link will do; the button on it posts the same link, which acts,
// so that mail scanners and prefetchers that follow links change nothing.
#include "database/connection/ListType.h"
#include "services/XMLDataClass.h"

#include <cstdint>
#include <string>

struct MessageRecord;

class CQuarantineManager : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

private:
    struct Link {
        int64_t msgId = 0;
        int64_t userId = 0;
        std::string guid;
        std::string action;
    };
    struct Outcome {
        bool error = false;
        std::string text;
    };

    // Reads the parameters; true when they are all there and name a report
    // of that user.
    bool ReadLink(Link& link);
    // The message when it lies in the link user's own quarantine.
    bool InUserQuarantine(const Link& link, MessageRecord& message);
    int NotReleasedText(const Link& link);
    void Preview(const Link& link);
    Outcome Act(const Link& link);
    Outcome ListSenderThen(const Link& link, ListType listType, int listedText, int failedText, bool release);
    void WriteAnswer(bool error, const std::string& text, int64_t domainId);
    std::string Text(int id) const { return GetLanguageText(id); }
};
