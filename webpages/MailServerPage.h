#pragma once
// CMailServer: the pages of the domains' own mail servers.
// mail_server_list lists and deletes them; mail_server_edit shows and saves
// one with the domains it serves and tries its settings through a test
// session of the engine. Global administrators only: a server here takes a
// domain's inbound mail, and its test connects wherever it is told.
#include "webpages/ServerPage.h"

struct MailServerRecord;

class CMailServer : public CServerPage {
public:
    explicit CMailServer(CISAPIData& request) : CServerPage(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    // No test worker started: one of this server and port still runs, the
    // send pool is full or the service is stopping.
    static constexpr int kTextSpawnFailed = 6990;
    // The test's outcome in words, each with what the server said.
    static constexpr int kTextLogOnAccepted = 6900;
    static constexpr int kTextReady = 6901;
    static constexpr int kTextClosed = 6902;
    static constexpr int kTextRefusedForNow = 6903;
    static constexpr int kTextRefused = 6904;
    static constexpr int kTextAnswered = 6905;
    static constexpr int kTextUnreachable = 6906;

protected:
    void WriteList() override;
    bool RunPostedAction() override;
    void Save() override;
    void WriteForm() override;

    void DeleteSelected() override;
    void TestNow();
    // The screening's address list of these servers, from every server.
    void RebuildAddressList();

private:
    // The posted fields into the record; the placeholder keeps its password.
    void ReadPosted(MailServerRecord& server);
    // The test session's outcome (the server's reply as it came, every line
    // of it, or the connection's failure) in words.
    std::string DescribeTestOutcome(const std::string& outcome) const;
};
