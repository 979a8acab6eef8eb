#pragma once
// CBlackWhite: the block and white list pages. block_and_white_lists shows
// one list (global, a domain's or a user's; addresses, host names or IP
// addresses) and deletes entries; block_and_white_list_editor shows and
// saves one entry. Before an entry is stored the opposite lists are
// searched for the value: the page refuses it or asks to confirm an
// override that removes the value from them.
#include "database/connection/ListType.h"
#include "webpages/ListEditPage.h"

#include <cstdint>

struct ListEntryRecord;

class CBlackWhite : public CListEditPage {
public:
    explicit CBlackWhite(CISAPIData& request) : CListEditPage(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

    // The list a request addresses: its type and owner, the caller's right
    // to it checked first.
    void SelectList();
    ::ListType ListType() const { return m_listType; }
    int64_t Owner() const { return m_ownerId; }

protected:
    void RunListAction() override;
    void WriteList() override;
    void Save() override;
    void WriteForm() override;

    void DeleteSelected();

private:
    // True when the value may be stored (after an override removed it from
    // the opposite lists); false when the page asks for confirmation.
    bool ResolveConflicts(const ListEntryRecord& entry, bool override);
    void AskOverride(int textId);
    void MarkWhiteAddressLists();
    bool BelongsToList(const ListEntryRecord& entry);

    ::ListType m_listType = ::ListType::BlackAddress;
    int64_t m_ownerId = 0;
    bool m_white = false;
};
