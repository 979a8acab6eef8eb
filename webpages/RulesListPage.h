#pragma once
// CRulesList: the pages rules_list and rules_list_ajax. Every script of
// table filters in the order the rule manager runs them, with one action a
// request: switch a script on or off, delete one, or give the scripts a new
// order. Global administrators only.
#include "services/XMLDataClass.h"
#include "webpages/RulePageSupport.h"

#include <cstdint>
#include <string>

class CSmtpDB;

class CRulesList : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

    // The outbreak scanner's two built-in rules.
    static constexpr int16_t kOutbreakSpamEditor = 16;
    static constexpr int16_t kOutbreakVirusEditor = 25;

private:
    void Update();
    void WriteScripts();
    bool ScannerReady() const;
    CSmtpDB& Db() { return rulepages::Database(*this, m_request); }
};
