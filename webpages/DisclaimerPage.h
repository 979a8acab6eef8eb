#pragma once
// CDisclaimerGUI: the pages disclaimer_list and disclaimer_edit. A
// disclaimer is a text or HTML template the router adds to mail; its rule
// records the directions it applies to and its Sieve script (RCPT stage)
// names it for those. The list shows a domain's (or the global)
// disclaimers, deletes them and switches one on or off; the form shows and
// saves one, writing its row, its script and its rule.
#include "webpages/ListEditPage.h"

#include <cstdint>

struct DisclaimerRecord;
struct DisclaimerRuleRecord;
struct ScriptRecord;

class CDisclaimerGUI : public CListEditPage {
public:
    explicit CDisclaimerGUI(CISAPIData& request) : CListEditPage(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

    static constexpr int16_t kRcptStage = 5;

protected:
    void RunListAction() override;
    void WriteList() override;
    bool RunPostedAction() override;
    void Save() override;
    void WriteForm() override;

    void DeleteSelected();
    void SetEnabled();

private:
    // The stored disclaimer of a non-zero id, the caller's right to its
    // domain checked; a missing one ends the request with text 1747.
    DisclaimerRecord ReadOwnDisclaimer(int64_t id);
    [[noreturn]] void EndNotFound(int64_t id) const;
    // Puts back what a failed save changed, then ends with text 1748.
    [[noreturn]] void UndoSave(bool isNew, const DisclaimerRecord& previous, const ScriptRecord& previousScript,
                               const DisclaimerRecord& saved, const ScriptRecord& script, bool scriptWritten);

    int64_t m_domainId = 0;
};
