#include "webpages/ListEditPage.h"

#include "foundation/text/Str.h"

void CListEditPage::Dispatch() {
    m_hasAction = m_request.GetString("Action", m_action, true);
    bool list = false;
    m_request.GetBool("List", list, true);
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
