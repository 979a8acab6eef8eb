#pragma once
// CServerPage: what the verification-source, mail-server and POP account
// pages share beyond the list-and-edit dispatch: the checks of a posted
// host and port, the list's domain filter, and the bounded test run.
#include "services/EngineControl.h"
#include "webpages/ListEditPage.h"

#include <cstdint>
#include <functional>
#include <string>

class CSmtpDB;
class CPageTestRuns;

class CServerPage : public CListEditPage {
public:
    using CListEditPage::CListEditPage;

    // Every request of these pages needs a global administrator.
    int HandleRequest(PageDescriptor& page) override;

    // Texts of these pages beyond the numbered ones.
    static constexpr int kTextTestUnfinished = 2950;
    static constexpr int kTextTestsBusy = 2951;
    static constexpr int kTextReverifyRunning = 2952;
    static constexpr int kTextBadPort = 2953;
    static constexpr int kTextEmptyField = 2954;
    // The labels the field messages name.
    static constexpr int kTextServerLabel = 2025;
    static constexpr int kTextHostLabel = 2761;
    static constexpr int kTextPortLabel = 2773;

    // How long a page waits for a test (section HTTP, "TestWaitSeconds",
    // 60 when missing) and how many pages may wait at once: one web worker
    // fewer than there are, so that a page always stays free.
    static uint32_t TestWaitSeconds();
    static unsigned TestWaitLimit();

protected:
    // A list's "Delete" is a GET: it needs the session's token.
    void RunListAction() override;
    virtual void DeleteSelected() = 0;

    CSmtpDB& Db();
    [[noreturn]] void EndWithText(int textId, const std::string& field = {}) const;
    std::string FilledText(int textId, const std::string& field) const;

    // The id of a form: the query's "id", else the form field's.
    bool ReadFormId(int64_t& id);
    // The list's filter: "domain", or -1 (every row) without it.
    int64_t ListDomain();

    // A posted host that must not be empty, a port from 1 to 65535; each
    // ends the request with a message naming the field.
    std::string ReadHost(const char* name, int labelId = kTextHostLabel);
    int16_t ReadPort(const char* name);

    // Starts a test worker through `spawn` (true when one started) and waits
    // for its outcome within the limits above. The answer's text: the
    // outcome (put in words by `describe` when given), else `emptyTextId` in
    // the system language; the text `spawnFailedTextId` when no worker
    // started; the busy or unfinished text when the wait was not allowed or
    // ran out.
    using Spawn = std::function<bool(IEngineControl& engine, const TestRunHolder& run)>;
    using Describe = std::function<std::string(const std::string& outcome)>;
    std::string RunTest(const Spawn& spawn, int spawnFailedTextId, int emptyTextId, const Describe& describe = {});
    void WriteResult(const std::string& text);

    IEngineControl* Engine() const;
    CPageTestRuns* TestRuns() const;
};
