#pragma once
// CUserVerifyThread: the one-shot job an administrator starts from the
// verification-source page. It re-checks every user and alias of one domain
// (or of all domains) against the domain's verification sources and deletes
// those that no source knows, never the starter's own user and nothing that
// a source could not answer for. The object deletes itself when it ends.
#include "database/connection/Records.h"
#include "foundation/threads/Thread.h"
#include "screening/verify/UserVerify.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CSmtpDB;

class CUserVerifyThread : public CThread {
public:
    CUserVerifyThread();

    int64_t protectedUserId_ = 0; // the starter's own user: never deleted
    int64_t domainId_ = -1;       // -1: every domain

    // Start, then lets the job go on: the creator must not touch the
    // object afterwards (it deletes itself). Non-zero when the thread could
    // not be created; the creator then deletes the object.
    int StartJob();
    // Tests learn of the end here; set after the object is gone.
    void SetFinishedSignal(std::shared_ptr<qm::Event> finished) { finished_ = std::move(finished); }
    // Kept until the object goes, on every path: the page's mark that this
    // domain is being re-verified.
    void HoldWhileRunning(std::shared_ptr<void> mark) { mark_ = std::move(mark); }
    // The starter's stop event, placed before Start: once set, the job ends
    // before its next domain, user or alias.
    void SetStopEvent(qm::Event* stop);

    // The whole job on the caller's connection.
    void RunJob(CSmtpDB& db);
    void VerifyDomain(CSmtpDB& db, const DomainRecord& domain);
    void VerifyUser(CSmtpDB& db, const std::vector<AuthServerRecord>& sources, const DomainRecord& domain,
                    const UserRecord& user);
    void VerifyAlias(CSmtpDB& db, const UserRecord& user, const std::vector<AuthServerRecord>& sources,
                     const std::string& alias);

    void SetVettoReplyWaitForTesting(uint32_t ms) { vettoReplyWaitMs_ = ms; }

protected:
    bool OnStartup() override;
    void OnShutdown() override;

private:
    bool Stopping() const { return stop_ && stop_->IsSet(); }
    CUserVerify::Outcome Ask(CSmtpDB& db, const std::vector<AuthServerRecord>& sources, const std::string& address);

    std::shared_ptr<qm::Event> jobGate_;
    std::shared_ptr<qm::Event> finished_;
    std::shared_ptr<void> mark_;
    qm::Event* stop_ = nullptr;
    uint32_t vettoReplyWaitMs_ = 0;
};
