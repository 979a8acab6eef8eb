#pragma once
// CBatchFilter: the screening of one recipient of a fetched (POP) message
// inside the router. Until the screening stages run here, Replay routes the
// recipient as a session with no rules would: it resolves the recipient to
// its domain, user and destination key and decides nothing.
#include "database/messages/MessageRecord.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/HeaderList.h"
#include "screening/CtlFile.h"

class CSmtpDB;

class CBatchFilter {
public:
    CBatchFilter(const CCtlParameters& recipient, bool popMessage) : recipient_(recipient), pop_(popMessage) {}

    void Replay(CSmtpDB& db);

    CMsgHeaders& Headers() { return headers_; }
    MessageRecord& Record() { return record_; }
    const CSessionLog& Transcript() const { return transcript_; }
    // The recipient entry as the replay left it.
    const CCtlParameters& Recipient() const { return recipient_; }
    bool IsPop() const { return pop_; }

private:
    CCtlParameters recipient_;
    bool pop_;
    CMsgHeaders headers_;
    MessageRecord record_;
    CSessionLog transcript_;
};
