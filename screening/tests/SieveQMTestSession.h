#pragma once
// A screening session with its protected parts open to the tests, and the
// last DNS answer kept.
#include "database/connection/GlobalSettings.h"
#include "screening/SieveQM.h"

#include <string>
#include <vector>

namespace qmtest {

class TestSession : public CSieveQM {
public:
    using CSieveQM::ResetScreening;
    using CSieveQM::ResetTransactionScreening;
    using CSieveQM::runningScript_;
    MessageRecord& Record() { return record_; }
    const MessageRecord& Record() const { return record_; }
    CActionRecorder& Recorder() { return recorder_; }

    void OnDnsResult(DnsCompletion& completion) override {
        CSieveQM::OnDnsResult(completion);
        lastName = completion.request->name;
        lastKind = completion.request->kind;
        lastContext = completion.context;
        lastAnswer = completion.request->answer;
    }

    std::string lastName;
    int lastKind = 0;
    uintptr_t lastContext = 0;
    std::vector<qm::DnsRecord> lastAnswer;
};

// A message from alice@sender.test at 192.0.2.7 with a virus found: the
// record the control-file tests share (each adds its subject).
inline void FillScreenedRecord(MessageRecord& r) {
    r.mailfrom = "alice@sender.test";
    r.ip = "192.0.2.7";
    r.fromuser = "alice";
    r.fromdomain = "sender.test";
    r.virusname = "Eicar-Test";
    r.logid = 5000000001LL;
}

// What the screening of that message found, as far as the control-file tests
// agree: its look-ups, its signatures and the signing asked for, its
// blocklist warnings and outbreak verdict.
inline ScreeningState ScreenedMessageState() {
    ScreeningState state;
    state.envelope.Helo = "mx.sender.test";
    state.envelope.senderDomainRecord.id = 4294967297LL;
    state.envelope.senderUserRecord.id = 3000000000LL;
    state.envelope.FromIsLocal = true;
    state.envelope.ActualFrom = "Alice <alice@sender.test>";
    state.lookups.PTRHostName = "mx.sender.test";
    state.lookups.MailLookupResult = "mail ok";
    state.lookups.HeloLookupResult = "helo ok";
    state.lookups.PtrLookupResult = "ptr ok";
    state.message.MessageID = "<r1@sender.test>";
    state.message.hopCount = 2;
    state.spf.senderIdState.result = 2;
    state.spf.SIDFDetails = "header.from=alice@sender.test";
    state.signatures.dk.result = "pass";
    state.signatures.dk.details = "d=sender.test";
    state.signatures.DKApproved = true;
    state.signatures.DKIMDetails = "header.d=sender.test";
    state.signatures.VBRResult = "pass";
    state.signing.dkSign = state.signing.dkimSign = state.signing.vbrSign = true;
    state.signing.DKSignSelector = "s1";
    state.signing.DKIMSignSelector = "s2";
    state.signing.VBRHosts = "vouch.test";
    state.blocklists.rblHeaderWarning = "listed on\n\tbl.test";
    state.blocklists.rblIpWarning = "192.0.2.7 on zen.test";
    state.verdicts.outbreak.reference = "ref-77";
    state.verdicts.outbreak.spamClass = 3;
    state.verdicts.outbreak.flag = true;
    state.verdicts.BATVResult = "valid";
    return state;
}

// The by-name of the inserted Received line, set for a test and put back.
class HeloDomainSetting {
public:
    explicit HeloDomainSetting(const std::string& name) : old_(GlobalSettings("Domain").GetString("HeloDomainName")) {
        Set(name);
    }
    ~HeloDomainSetting() { Set(old_); }

private:
    static void Set(const std::string& name) {
        GlobalSettings("Domain").SetString("HeloDomainName", name);
        GlobalSettings("Domain").MergeChanges();
    }
    std::string old_;
};

} // namespace qmtest
