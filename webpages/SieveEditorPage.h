#pragma once
// CSieveEditor: the page sieve_editor. Shows one script of table filters as
// text, shows a stored script as the parse tree the rule editor reads, and
// saves a script written by hand once the parser accepts it for its stage.
// Global administrators only.
#include "services/XMLDataClass.h"
#include "webpages/RulePageSupport.h"

#include <cstdint>
#include <string>

class CSmtpDB;

class CSieveEditor : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

    // Every line ends in CR LF: bare CRs go, each LF becomes CR LF.
    static std::string NormaliseLineEnds(const std::string& text);

private:
    void WriteForm(int64_t id);
    void WriteParsed(int64_t id);
    void Save();
    CSmtpDB& Db() { return rulepages::Database(*this, m_request); }
};
