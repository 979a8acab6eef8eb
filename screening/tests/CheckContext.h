#pragma once
// A check module's context without a session: the test builds the state
// value and the message record, and reads back the notes the checks wrote.
// DNS questions go to the real resolver (pointed at a loopback responder by
// the test) and their answers to the DNS answer module, as in a session.
#include "database/messages/MessageRecord.h"
#include "foundation/log/SessionLog.h"
#include "screening/DnsChecks.h"
#include "screening/ScreeningContext.h"
#include "screening/ScreeningState.h"
#include "screening/av/AVPlugin.h"
#include "screening/av/TScanner.h"
#include "screening/ctl/ActionRecorder.h"
#include "screening/sieve/SieveParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qmtest {

class CheckContext : public ScreeningContext {
public:
    explicit CheckContext(ScreeningState& state) : state_(state) {}

    MessageRecord& Record() override { return record; }
    CActionRecorder& Actions() override { return actions; }
    CSmtpDB* Database() override { return database; }
    void Note(const std::string& text, int) override { notes.push_back(text); }
    CSessionLog& Log() override { return log; }
    bool QueryDns(int kind, uint16_t type, const std::string& name, uintptr_t context) override {
        AskResolver(kind, type, name, context, [this](DnsCompletion& c) { DnsAnswers(*this, state_).Take(c); });
        return true;
    }
    bool VerifyByCallback(const std::string&, const std::multimap<uint16_t, std::string>&, int64_t, const DomainRecord&,
                          const std::string&, int, bool&, std::string&) override {
        return false;
    }
    CMimeMessage* LoadedMessage() override { return nullptr; }
    bool VerifyAtVerificationSource(const AuthServerRecord&, const std::string&) override { return false; }
    bool VerificationUnanswered() override { return true; }
    WelcomeMessageSender WelcomeSender() override { return nullptr; }
    uint32_t VettoReplyWaitMs() override { return 0; }
    const BodyTestChain* BodyTests() override { return nullptr; }
    bool CheckWithSpamd(const std::string& text, SpamdVerdict& verdict) override {
        return spamd ? spamd(text, verdict) : false;
    }
    CTScanner& OutbreakClassifier() override { return CTScanner::Instance(); }
    CAVPluginList& VirusScanners() override { return CAVPluginList::Instance(); }

    bool Noted(const std::string& start) const {
        for (const std::string& note : notes)
            if (note.compare(0, start.size(), start) == 0) return true;
        return false;
    }

    MessageRecord record;
    CActionRecorder actions;
    CSmtpDB* database = nullptr;
    std::vector<std::string> notes;
    CSessionLog log;
    std::function<bool(const std::string&, SpamdVerdict&)> spamd;

private:
    ScreeningState& state_;
};

// A rule test parsed from its text, as the interpreter hands it over.
class ParsedTest {
public:
    ParsedTest(const std::string& require, const std::string& test, int stage = 6) {
        const std::string script =
            (require.empty() ? "" : "require [" + require + "];\n") + "if " + test + " { keep; }\n";
        InitSieveBlock(root_);
        CSieveParser parser;
        EXPECT_EQ(parser.Parse(stage, script, root_), 0) << script << "\n" << parser.ErrorText().c_str();
    }
    ~ParsedTest() { FreeSieveBlock(root_); }
    // The condition of the if, the last command (after the require).
    const SieveTest& Test() const { return root_.commands.back()->test; }

private:
    SieveBlock root_;
};

} // namespace qmtest
