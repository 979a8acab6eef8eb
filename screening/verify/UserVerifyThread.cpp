/*
 * Asks the sources about each user and alias of one domain or of all, and deletes those that got a
 * definite no. Control runs from StartJob through the start-up hook, where the whole job is done,
 * to the shutdown hook, where the object deletes itself. A gate event ties the two threads
 * together: the job does not begin, nor the object go, before StartJob has opened it.
 */
#include "screening/verify/UserVerifyThread.h"

#include "database/connection/SmtpDB.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogMessageId.h"
#include "screening/verify/AuthServerCache.h"
#include "screening/verify/UserVerify.h"

CUserVerifyThread::CUserVerifyThread() : jobGate_(std::make_shared<qm::Event>(qm::EventReset::Manual, false)) {
    m_name = "User Verification Thread";
}

void CUserVerifyThread::SetStopEvent(qm::Event* stop) {
    stop_ = stop;
    if (stop) m_handles.assign(1, stop);
}

int CUserVerifyThread::StartJob() {
    // The job waits until Start has stopped touching the object.
    std::shared_ptr<qm::Event> gate = jobGate_;
    const int error = Start();
    // The local copy keeps the event alive: once the gate opens, the job may delete the object,
    // its own pointer to the gate included, before Set returns. After an error the gate stays
    // shut, as no job waits on it.
    if (error == 0) gate->Set();
    return error;
}

bool CUserVerifyThread::OnStartup() {
    const bool started = CThread::OnStartup();
    // Even a failed start-up ends in OnShutdown, which deletes the object.
    jobGate_->Wait(qm::kInfinite);
    if (!started) return false;
    RunJob(dynamic_cast<CSmtpDB&>(Database()));
    return false; // one pass; the loop never runs
}

void CUserVerifyThread::OnShutdown() {
    CThread::OnShutdown();
    // Moved to a local because the member dies with the object. The deletion also lets go of the
    // mark, so whoever waits for the signal finds the object's hold on it ended.
    std::shared_ptr<qm::Event> finished = std::move(finished_);
    delete this;
    if (finished) finished->Set();
}

void CUserVerifyThread::RunJob(CSmtpDB& db) {
    LogLine("----------", LogSystem);
    if (domainId_ == -1) {
        LogMessageId(LogSystem, 1391);
        std::vector<DomainRecord> domains;
        ReadDomainsWithUserCount(db, domains);
        for (const DomainRecord& domain : domains) {
            if (Stopping()) break;
            VerifyDomain(db, domain);
        }
    } else {
        DomainRecord domain;
        if (ReadDomain(db, domain, domainId_)) {
            LogMessageId(LogSystem, 1743, domain.Name.c_str());
            VerifyDomain(db, domain);
        }
    }
    LogMessageId(LogSystem, 1558);
    LogLine("----------", LogSystem);
}

void CUserVerifyThread::VerifyDomain(CSmtpDB& db, const DomainRecord& domain) {
    std::vector<AuthServerRecord> sources;
    GetAuthServerCache().Lookup(db, domain.id, sources, true);
    // This return protects the users: with no source to ask, the outcome would be neither found
    // nor unverifiable, and VerifyUser would go on to delete.
    if (sources.empty()) {
        LogMessageId(LogSystem, 1418, domain.Name.c_str());
        return;
    }
    std::vector<UserRecord> users;
    // The loop walks this list in memory, so deleting a user on the way does not disturb it.
    GetUserList(db, domain.id, users);
    for (const UserRecord& user : users) {
        if (Stopping()) return;
        VerifyUser(db, sources, domain, user);
        std::vector<std::string> aliases;
        GetUserAliases(db, user.id, aliases);
        for (const std::string& alias : aliases) {
            if (Stopping()) return;
            VerifyAlias(db, user, sources, alias);
        }
    }
}

CUserVerify::Outcome CUserVerifyThread::Ask(CSmtpDB& db, const std::vector<AuthServerRecord>& sources,
                                            const std::string& address) {
    // The sweep only judges existence: what a source says of the mailbox
    // and further addresses is not kept.
    CUserVerify verifier;
    if (vettoReplyWaitMs_) verifier.SetVettoReplyWaitForTesting(vettoReplyWaitMs_);
    UserRecord found;
    std::vector<std::string> moreAddresses;
    return verifier.VerifyAtSources(sources, address, found, moreAddresses, db, ThreadId());
}

void CUserVerifyThread::VerifyUser(CSmtpDB& db, const std::vector<AuthServerRecord>& sources,
                                   const DomainRecord& domain, const UserRecord& user) {
    const std::string address = user.Mailbox + "@" + domain.Name;
    const CUserVerify::Outcome outcome = Ask(db, sources, address);
    // Tested before found: with one source down and another saying no, the outcome is unverifiable
    // and not found, and the user is kept.
    if (outcome.unverifiable) {
        LogMessageId(LogSystem, 1536, address.c_str());
        return;
    }
    if (outcome.found) {
        LogMessageId(LogSystem, 1554, address.c_str());
        return;
    }
    LogMessageId(LogSystem, 1557, address.c_str());
    if (user.id == protectedUserId_) {
        LogMessageId(LogSystem, 1556, address.c_str());
        return;
    }
    // The deletion happens inside the argument, and its result picks the message; taking out this
    // log line would take out the deletion too.
    LogMessageId(LogSystem, RemoveItem(db, "users", user.id) ? 1553 : 1555, address.c_str());
}

void CUserVerifyThread::VerifyAlias(CSmtpDB& db, const UserRecord&, const std::vector<AuthServerRecord>& sources,
                                    const std::string& alias) {
    const CUserVerify::Outcome outcome = Ask(db, sources, alias);
    if (outcome.unverifiable) {
        LogMessageId(LogSystem, 1662, alias.c_str());
        return;
    }
    if (outcome.found) {
        LogMessageId(LogSystem, 1663, alias.c_str());
        return;
    }
    LogMessageId(LogSystem, 1664, alias.c_str());
    const size_t at = alias.rfind('@');
    const std::string mailbox = at == std::string::npos ? alias : alias.substr(0, at);
    const std::string domainName = at == std::string::npos ? std::string() : alias.substr(at + 1);
    const int64_t domainId = FindDomainId(db, domainName);
    LogMessageId(LogSystem, DeleteAlias(db, mailbox, domainId) ? 1665 : 1666, alias.c_str());
}
