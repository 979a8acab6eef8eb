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
