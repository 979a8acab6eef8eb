#pragma once
// CContentFilterGUI: the content filter pages. content_filter_list and
// content_filter_list_ajax list a domain's content filter rules (or the
// global ones), delete them and switch one on or off; content_filter_rule
// shows one rule with its parse tree for the rule editor and saves the rule
// XML the editor posts, as the Sieve script generated from it. A content
// filter rule is a filters row of reason 38, editor 0, run at the DATA stage.
#include "webpages/ListEditPage.h"

#include <cstdint>
#include <string>

class CSmtpDB;
class CXmlDocument;
struct ScriptRecord;

class CContentFilterGUI : public CListEditPage {
public:
    explicit CContentFilterGUI(CISAPIData& request) : CListEditPage(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

    // The SMTP stage content filter rules run in.
    static constexpr int16_t kDataStage = 6;

protected:
    void RunListAction() override;
    void WriteList() override;
    bool RunPostedAction() override;
    void Save() override;
    void WriteForm() override;

    void DeleteSelected();
    void SetEnabled();

private:
    CSmtpDB& Db();
    [[noreturn]] void EndWithText(int textId, const std::string& value = {}) const;
    // The stored row of the id, which must be a content filter rule of an
    // owner the caller administers (a global rule: a global administrator);
    // otherwise the request ends with the access error.
    ScriptRecord ReadOwnRule(int64_t id);
    // The rule element of the posted rule XML; page errors for a document
    // that is not well formed or has no rule.
    int ReadRuleXml(CXmlDocument& doc);
    // The script must parse at the DATA stage; else a page error naming the
    // rule, the line and the column.
    void CheckScriptParses(const ScriptRecord& record);
    void MarkStage(int stage);

    int64_t m_domainId = 0;
};
