/*
 * Routes a request to the operations a derived page supplies and offers helpers for ending it with
 * an error. Dispatch stores the action first, because the virtual handlers it then calls compare
 * against it through ActionIs. The error helpers throw, so nothing after them runs.
 */
#include "webpages/ListEditPage.h"

#include "database/connection/SmtpDB.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/text/Str.h"
#include "services/Services.h"
#include "services/SessionMap.h"

namespace {
constexpr const char* kListEditPageSource = "ListEditPage.cpp";
} // namespace

CSmtpDB& CListEditPage::Db() {
    CSmtpDB* db = m_request.Database();
    // EndWithText does not return, so the pointer is not null below.
    if (!db) EndWithText(1149);
    return *db;
}

void CListEditPage::EndWithText(int textId, const std::string& field) const {
    std::string text = GetLanguageText(textId);
    // Installed texts are filled by hand, never used as a format.
    if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, field);
    throw CExceptObj(CStr(text), kListEditPageSource, __LINE__);
}

void CListEditPage::EndNotFound(int textId) const {
    CExceptObj missing(CStr(GetLanguageText(textId)), kListEditPageSource, __LINE__);
    missing.status = 404;
    throw missing;
}

// Does nothing when the request has no services or no session map.
void CListEditPage::MarkUserChanged(int64_t userId) {
    if (const Services* services = m_request.ProgramServices(); services && services->sessions)
        services->sessions->MarkUserChanged(userId);
}

std::string CListEditPage::Lower(const std::string& text) {
    CStr lower(text);
    lower.MakeLower();
    return lower.c_str();
}

void CListEditPage::Dispatch() {
    m_hasAction = m_request.GetString("Action", m_action, true);
    bool list = false;
    m_request.GetBool("List", list, true);
    // The list flag is tested before the posted form, so a posted list request never reaches Save.
    // Actions run before the list is written, which therefore shows their result.
    if (list) {
        RunListAction();
        WriteList();
    } else if (m_request.IsPostXml()) {
        if (!RunPostedAction()) Save();
    } else if (!RunShowAction()) {
        WriteForm();
    }
}

std::vector<int64_t> CListEditPage::ParseSelected(const std::string& text) {
    std::vector<int64_t> ids;
    CStr list(text);
    int64_t id = 0;
    while (list.NextInt64(id)) ids.push_back(id);
    return ids;
}

std::vector<int64_t> CListEditPage::ReadSelected() {
    std::string text;
    m_request.GetString("Selected", text);
    return ParseSelected(text);
}

void CListEditPage::WriteMenu(const std::vector<std::pair<const char*, int>>& choices) {
    CXmlDocument& doc = m_request.Document();
    doc.AddElement("Menu");
    doc.EnterElement();
    for (const auto& [name, value] : choices) doc.AddElementInt(name, value);
    doc.LeaveElement();
}
