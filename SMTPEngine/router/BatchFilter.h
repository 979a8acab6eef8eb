#pragma once
// CBatchFilter: a screening session without a connection, for one recipient
// of a message that reached the router without an SMTP session (mail fetched
// from a POP account). The router fills the message record and the header
// list; Replay then runs the SMTP stages against them exactly as a live
// session would, and leaves one recipient entry in the recorder. The
// network checks (verification at a server, call-back, spam daemon) run to
// their end in the router's own wait. Only the router thread uses a filter,
// which lives on its stack for one recipient and takes no lock.
#include "screening/SieveQM.h"

#include <string>

class CRouterThread;
class CSmtpDB;

class CBatchFilter : public CSieveQM {
public:
    CBatchFilter() = default;
    ~CBatchFilter() override = default;

    // Set for a message fetched by POP: its held-message headers were
    // written by an outside sender and count for nothing.
    void SetPopMessage(bool pop) { pop_ = pop; }
    bool IsPopMessage() const { return pop_; }

    // Runs the stages for the recipient in the message record; the router's
    // connection serves the rules, the lists and the helper sockets. A
    // header list that is not whole is screened by no stage (it would be
    // screened in part): the entry has only the resolved recipient.
    void Replay(CRouterThread& router, CSmtpDB& db);
    // What is known of the connection, from the record and the headers.
    void RestoreSession();

    CMsgHeaders& Headers() { return state_.message.headers; }
    MessageRecord& Record() { return record_; }
    const MessageRecord& Record() const { return record_; }
    const CSessionLog& Transcript() const { return SessionLog(); }
    // The one recipient entry the replay leaves.
    const CActionRecord& RecipientEntry() const;
    // That entry as a recipient section of the control file.
    void WriteRecipient(CCtlParameters& section) const;

    bool VerifyAtServer(const std::string& address, const std::string& domain, const MailServerRecord& server) override;
    bool VerifyByCallback(const std::string& domain, const std::multimap<uint16_t, std::string>& mxHosts,
                          int64_t recipientDomainId, const DomainRecord& recipientDomain, const std::string& sender,
                          int mode, bool& error, std::string& errorText) override;
    bool CheckWithSpamd(const std::string& text, SpamdResult& result) override;

    // The held-message headers' limit on the authenticated user's name.
    static constexpr size_t kHeldAuthUserCap = 76;

private:
    // One of the stages IP to MAIL: skipped after a rejection, else its
    // rules, with reason 40 for a temporary rejection after a failed lookup.
    void RunConnectionStage(SmtpStage stage, bool verifyFailed);
    // A temporary rejection of the current record after a failed lookup
    // (or verification) gets reason 40.
    void MarkLookupFailure(bool verifyFailed);
    bool LookupFailed() const { return !state_.LookupErrorBits.Empty(); }
    void RunDataStage();
    void RecordUnscreened();
    void Note(int level, int textId, ...);
    void PrepareVerification(bool callForward, int64_t settingsId, const std::string& domainPart);

    CRouterThread* router_ = nullptr;
    CSmtpDB* db_ = nullptr;
    bool pop_ = false;
};
