#pragma once
// CListEditPage: the request dispatch shared by the account and rule pages
// that list objects and edit one of them. A "List" request runs the list
// actions its "Action" names and then shows the list; a posted form runs a
// posted action or saves; anything else shows the form.
#include "services/XMLDataClass.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CSmtpDB;

class CListEditPage : public CPagedList {
public:
    using CPagedList::CPagedList;

protected:
    // Reads "Action" and "List" and runs the matching operations.
    void Dispatch();

    // A list request: the actions first (each answers whether "Action" was
    // its own), then the list itself.
    virtual void RunListAction() {}
    virtual void WriteList() = 0;
    // A posted form: true when an action of the page took it, else Save.
    virtual bool RunPostedAction() { return false; }
    virtual void Save() = 0;
    // Neither: true when another show operation took it, else WriteForm.
    virtual bool RunShowAction() { return false; }
    virtual void WriteForm() = 0;

    bool ActionIs(const char* name) const { return m_hasAction && m_action == name; }

    // The ids of "Selected" (required): a comma-separated list of 64-bit
    // numbers; an empty item reads as 0.
    std::vector<int64_t> ReadSelected();
    static std::vector<int64_t> ParseSelected(const std::string& text);

    // The list window the data functions take: rows per page and rows to skip.
    int64_t WindowRows() const { return m_itemsPerPage; }
    int64_t WindowSkip() const { return (m_currentPage - 1) * m_itemsPerPage; }

    // Runs the page-reading function read(count, skip, total&) for the
    // window and hands its total to SetTotal; reads once more when the page
    // asked for lay past the last one, so that the last page shows its rows.
    template <class Read>
    void ReadWindow(Read&& read) {
        int64_t total = 0;
        read(WindowRows(), WindowSkip(), total);
        const int64_t asked = m_currentPage;
        SetTotal(total);
        if (m_currentPage != asked) read(WindowRows(), WindowSkip(), total);
    }

    // The "Menu" element of a form opened without an id: integer children
    // telling the template which choices to offer.
    void WriteMenu(const std::vector<std::pair<const char*, int>>& choices);

    // The request's database; without one the page ends with text 1149.
    CSmtpDB& Db();
    // Ends the request with that text, its "%s" filled by hand with field.
    [[noreturn]] void EndWithText(int textId, const std::string& field = {}) const;
    // Ends the request with that text for an item the request names and the
    // database lacks: its error page is answered as 404.
    [[noreturn]] void EndNotFound(int textId) const;
    // The user's next request re-reads his rights (or ends his sessions).
    void MarkUserChanged(int64_t userId);

    static bool Contains(const std::vector<int64_t>& ids, int64_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    static std::string Lower(const std::string& text);

    std::string m_action;
    bool m_hasAction = false;
};
