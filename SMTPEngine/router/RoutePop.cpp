// The router's road for fetched (POP) mail: each recipient section is
// screened on its own and stored without notices to the sender.
#include "SMTPEngine/router/BatchFilter.h"
#include "SMTPEngine/router/RouteControl.h"
#include "SMTPEngine/router/RouteRewrite.h"
#include "SMTPEngine/router/RouterThread.h"
#include "database/connection/MessageCodes.h"
#include "database/connection/SmtpDB.h"
#include "database/messages/Transcripts.h"
#include "foundation/files/Utils.h"
#include "foundation/log/Log.h"
#include "services/Services.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The header block into the filter's list. Names the gateway writes are
// left out: in fetched mail they can only be forged.
bool ReadHeaderBlock(const std::string& path, CMsgHeaders& headers) {
    // Answers false only when the file cannot be opened. A file without an empty line is read to
    // its end as header.
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string line;
    std::string name;
    bool skipping = false;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        if (!continuation) {
            name = line.substr(0, line.find(':'));
            // The decision holds for the continuation lines that follow, so a dropped header takes
            // its folded lines with it.
            skipping = IsGatewayHeaderName(name);
        }
        if (!skipping) headers.AddLine(line.c_str());
    }
    headers.Flush();
    return true;
}

std::string HeaderAddress(CMsgHeaders& headers, const char* name) {
    CStr value;
    if (!headers.Find(name, value)) return {};
    std::string address;
    qm::ExtractAddress(address, std::string(value));
    return address;
}

// The message section after a replay: the filter's session values, with
// what the intake and the router keep there themselves.
void TakeSessionValues(const CCtlParameters& session, CCtlParameters& params) {
    // The filter's values form the base, and the five keys below are carried over where the old
    // section has them. Everything else in the old section is lost. Losing RedirectsDone here
    // would make a later pass forget which redirect copies exist.
    CCtlParameters merged = session;
    auto keep = [&](const CtlKeyName& key) {
        if (params.Has(key)) merged.Set(key.name, params.Text(key));
    };
    keep(ctl::Pop3);
    keep(ctl::RecipientCount);
    keep(ctl::TakenAt);
    keep(ctl::RedirectsDone);
    params = std::move(merged);
}

} // namespace

// Routes each recipient that is not marked as routed. A failed delivery or mark turns the answer
// to false, but the loop goes on so that one recipient does not hold up the others.
bool CRouterThread::RoutePopMessage(MessageRecord& message) {
    CCtlParameters& params = control_.parameters;
    bool allDone = true;
    for (CCtlParameters& rcpt : control_.recipients) {
        if (rcpt.Get(ctl::Routed)) continue;
        // An earlier pass got as far as storing this recipient's row. Its log id is put back
        // first; if the row turns out to be committed, only the mark is missing, otherwise the
        // recipient is screened again from the start.
        if (rcpt.Get(ctl::Pending)) {
            params.Set(ctl::LogID, rcpt.Get(ctl::PopLogId));
            if (RowCommitted(rcpt, message)) {
                if (!MarkDone(rcpt)) allDone = false;
                continue;
            }
        }
        // A new filter for each recipient, so that no result of one carries over to the next.
        CBatchFilter filter;
        filter.SetPopMessage(true);
        filter.SetWelcomeSender(services_.WelcomeSender());
        if (!ReadHeaderBlock(message.messageFile, filter.Headers())) continue;

        MessageRecord& record = filter.Record();
        // Starts as a copy of the queued message; the fields below then replace what belongs to
        // this recipient.
        record = message;
        std::error_code error;
        const auto size = std::filesystem::file_size(message.messageFile, error);
        record.filesize = error ? 0 : int64_t(size);
        record.ip = params.Get(ctl::RemoteIP);
        record.rcptto = rcpt.Get(ctl::Rcpt);
        record.mailfrom = HeaderAddress(filter.Headers(), "From");
        if (record.mailfrom.empty()) record.mailfrom = HeaderAddress(filter.Headers(), "Sender");
        CStr subject;
        if (filter.Headers().Find("Subject", subject)) record.subject = std::string(subject);

        filter.Replay(*this, Db());

        // Each recipient gets its own log id and transcript.
        record.logid = NewMessageLogId(Db());
        if (!InsertMessageLog(filter.Transcript(), Db(), record.logid)) LogText(1776, (long long)record.logid);
        CCtlParameters session;
        filter.WriteParameters(session);
        TakeSessionValues(session, params);
        CCtlParameters section;
        filter.WriteRecipient(section);
        // Kept in the recipient's section so that a pass after a crash can put it back, as done
        // above for pending recipients.
        section.Set(ctl::PopLogId, record.logid);
        // The reference points into control_.recipients, so this replaces the section that later
        // writes store. The decisions below read the filter's values from it.
        rcpt = std::move(section);

        int state;
        const std::string fileinto = rcpt.Get(ctl::FileInto);
        // The order is the precedence: a mail loop beats everything, a header that was not read
        // whole comes before any verdict of the filter, a refusal beats a discard, and a discard
        // beats a folder.
        if (looping_) {
            state = kMsgBad;
            LogText(1477, params.Get(ctl::HopCount));
        } else if (!filter.Headers().IsWhole()) {
            // Kept in the bad-message queue rather than delivered unscreened.
            state = kMsgBad;
            LogFormat(LogRouting, "The header section of %s is past its bounds; not screened, kept as a bad message",
                      message.messageFile.c_str());
        } else if (filter.RecipientEntry().reject) {
            state = kMsgRefused;
        } else if (rcpt.Get(ctl::Discard)) {
            state = kMsgDeleted;
        } else if (fileinto.empty()) {
            state = kMsgQueued;
        } else if (fileinto == "hold") {
            state = kMsgHeld;
        } else {
            DecideQuarantine(fileinto, rcpt, state);
        }
        // MarkDone runs only after a successful delivery, so a failed recipient stays open for the
        // next pass.
        if (!DeliverRecipient(rcpt, record, state, false) || !MarkDone(rcpt)) allDone = false;
    }
    return allDone;
}
