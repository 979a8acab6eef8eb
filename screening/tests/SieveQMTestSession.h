#pragma once
// A screening session with its protected parts open to the tests, and the
// last DNS answer kept.
#include "screening/SieveQM.h"

#include <string>
#include <vector>

namespace qmtest {

class TestSession : public CSieveQM {
public:
    using CSieveQM::ResetScreening;
    using CSieveQM::ResetTransactionScreening;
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

} // namespace qmtest
