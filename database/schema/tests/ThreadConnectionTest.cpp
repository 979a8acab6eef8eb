// Worker threads get their own CSmtpDB through the thread base's seam.
#include "database/connection/SmtpDB.h"
#include "database/schema/tests/DbFixture.h"
#include "foundation/log/LogQueue.h"
#include "foundation/threads/Thread.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Reading empties the queue, so each call returns only what was logged since the last one. The
// test uses this first to drop old entries and later to collect the workers' own.
std::string DrainLog() {
    std::string all;
    LogQueueEntry entry;
    while (CLogQueue::Instance().Pop(entry)) all += entry.text;
    return all;
}

// Counts the domains through its own connection at start-up.
class ProbeThread : public CThread {
public:
    // Only the event's address is kept, so the event must outlive the thread.
    explicit ProbeThread(qm::Event& stop) { m_handles.push_back(&stop); }
    // Written on the worker thread and read by the test, hence atomic; -1 means that no count was
    // made.
    std::atomic<bool> startedOk{false};
    std::atomic<std::int64_t> domains{-1};

protected:
    bool OnStartup() override {
        if (!CThread::OnStartup()) return false;
        // The cast to a reference throws if the factory supplied another database class.
        auto& db = dynamic_cast<CSmtpDB&>(Database());
        fb::Transaction tr(*db.Handle());
        tr.Start();
        fb::Statement st(*db.Handle(), tr);
        st.Execute("select count(*) from domains");
        if (st.Fetch()) domains = st.GetInt64(1);
        startedOk = db.IsConnected();
        return true;
    }
};

class ThreadConnectionTest : public dbtest::FreshDatabaseTest {
protected:
    void TearDown() override {
        // An empty factory replaces the registered one before the fixture's own clean-up runs.
        RegisterThreadDatabaseFactory({});
        dbtest::FreshDatabaseTest::TearDown();
    }
};

TEST_F(ThreadConnectionTest, WorkerOpensItsOwnConnectionAndNotesTheIgnoredAccountOnce) {
    Exec("insert into domains (name) values ('a.example')");
    Exec("insert into settings (domainid, section, name, val) values (0, 'Advanced', 'NTLogonName', 'mailsvc')");
    Exec("insert into settings (domainid, section, name, val) values (0, 'Advanced', 'NTPassword', 'secret-pw')");
    RegisterDatabaseForThreads();
    DrainLog();
    // Two workers run one after the other: each must connect anew, yet the note may appear only
    // once for both.
    for (int i = 0; i < 2; ++i) {
        qm::Event stop(qm::EventReset::Manual, false);
        ProbeThread worker(stop);
        ASSERT_EQ(worker.Start(), 0);
        stop.Set();
        ASSERT_TRUE(worker.ThreadHandle()->Wait(30000));
        EXPECT_TRUE(worker.startedOk);
        EXPECT_EQ(worker.domains, 1);
        EXPECT_FALSE(dynamic_cast<CSmtpDB&>(worker.Database()).IsConnected()); // closed at its end
    }
    const std::string log = DrainLog();
    const std::string note = "\"mailsvc\" of section Advanced is ignored";
    const auto first = log.find(note);
    EXPECT_NE(first, std::string::npos) << log;
    // Searches on from behind the first hit, so any further note would be found.
    EXPECT_EQ(log.find(note, first + note.size()), std::string::npos) << "logged more than once";
    EXPECT_EQ(log.find("secret-pw"), std::string::npos);
}

} // namespace
