// The message as the session stores it, however the client's bytes are cut
// into reads: every message of the table is sent in two reads split at each
// byte position in turn, and once with its final "." CR LF in three reads.
// The stored bytes must be the same each time, and the end of the data seen.
// No database: the session accepts without rules.
#include "SMTPEngine/inbound/tests/SessionTestSupport.h"

#include "database/connection/GlobalSettings.h"
#include "testsupport/TestSupport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr size_t kPiece = CRemoteSocket::kDataPiece;

class SessionDataReadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // On tmpfs where there is one: each message is synced, and the test
        // is about bytes, not disks.
        std::string pattern =
            (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
            "/qmdatareads-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        inbound_ = pattern + "/";
        CGlobalSettingsMap& directories = GlobalSettings("Directories");
        oldInbound_ = directories.GetString("Inbound");
        directories.SetString("Inbound", inbound_);
        directories.MergeChanges();
    }
    void TearDown() override {
        CGlobalSettingsMap& directories = GlobalSettings("Directories");
        directories.SetString("Inbound", oldInbound_);
        directories.MergeChanges();
        std::error_code ignored;
        fs::remove_all(inbound_, ignored);
    }

    // Hands the bytes to the session as one read (or more, never fewer).
    static bool Feed(CRemoteSocket& session, int client, const std::string& bytes) {
        const int before = session.BytesReceived();
        if (::send(client, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) return false;
        while (session.BytesReceived() < before + int(bytes.size())) {
            qm::Waitable* handles[] = {session.SocketEventHandle()};
            if (qm::WaitForAny(handles, false, 10000) != 0u) return false;
            session.HandleNetworkEvents();
        }
        return true;
    }
    static std::string Say(CRemoteSocket& session, int client, const std::string& line) {
        return Feed(session, client, line + "\r\n") ? sessiontest::ReadReply(client) : "(not taken)";
    }

    // One transaction whose data arrives in the given reads: the reply to
    // the data, and the stored message (whose files are then removed).
    std::string Transfer(CRemoteSocket& session, int client, const std::vector<std::string>& reads,
                         std::string& stored) {
        if (Say(session, client, "MAIL FROM:<sender@example.org>").substr(0, 4) != "250 ") return "MAIL refused";
        if (Say(session, client, "RCPT TO:<someone@example.com>").substr(0, 4) != "250 ") return "RCPT refused";
        if (Say(session, client, "DATA").substr(0, 4) != "354 ") return "DATA refused";
        for (const std::string& read : reads)
            if (!Feed(session, client, read)) return "(data not taken)";
        // Without the end of the data no reply comes: the read times out.
        const std::string reply = sessiontest::ReadReply(client);
        stored.clear();
        for (const auto& entry : fs::directory_iterator(inbound_)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("QM", 0) != 0) continue;
            if (entry.path().extension() == ".MSG") stored = qmtest::ReadFile(entry.path());
            fs::remove(entry.path());
        }
        return reply;
    }

    std::string inbound_;
    std::string oldInbound_;
};

struct ReadsCase {
    const char* name;   // also the test's name
    std::string sent;   // after DATA, the final "." line included
    std::string stored; // what the message file must hold
};

std::vector<ReadsCase> ReadsCases() {
    const std::string line = "Subject: reads\r\n\r\n";
    auto body = [](size_t length, char fill) { return std::string(length, fill); };
    return {
        {"ShortLinesAStuffedDotABareCrAndABareLf",
         line + "one\r\n..stuffed\r\n.x\r\nbare\rCR\r\nbare\nLF\r\nlast\r\n.\r\n",
         line + "one\r\n.stuffed\r\n.x\r\nbare\rCR\r\nbare\r\nLF\r\nlast\r\n"},
        {"AHeaderLineOfExactlyThePieceSize", "X-Long: " + body(kPiece - 8, 'a') + "\r\nSubject: s\r\n\r\nb\r\n.\r\n",
         "X-Long: " + body(kPiece - 8, 'a') + "\r\nSubject: s\r\n\r\nb\r\n"},
        {"ALineOneByteOverStartingWithAStuffedDot", line + ".." + body(kPiece - 1, 'b') + "\r\n.\r\n",
         line + "." + body(kPiece - 1, 'b') + "\r\n"},
        {"CrLfAtThePieceBoundaryThenTheEnd", line + body(kPiece - 1, 'c') + "\r\n.\r\n",
         line + body(kPiece - 1, 'c') + "\r\n"},
        {"CrLfAtThePieceBoundaryThenAStuffedDot", line + body(kPiece - 1, 'd') + "\r\n..dot\r\nmore\r\n.\r\n",
         line + body(kPiece - 1, 'd') + "\r\n.dot\r\nmore\r\n"},
        {"ABareCrAtThePieceBoundary", line + body(kPiece - 1, 'e') + "\rtail\r\n.\r\n",
         line + body(kPiece - 1, 'e') + "\rtail\r\n"},
    };
}

// One test per message of the table: each runs thousands of transactions,
// and as tests of their own they run side by side.
class EveryCutOfTheReads : public SessionDataReadsTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(EveryCutOfTheReads, StoreTheSameMessage) {
    const ReadsCase c = ReadsCases().at(GetParam());
    CRemoteSocket session;
    session.Bind(nullptr, 0, nullptr);
    int server = -1, client = -1;
    sessiontest::ConnectedPair(server, client);
    // A reply that never comes fails the case instead of hanging it; each
    // read goes out at once, not held back for the previous one's
    // acknowledgement.
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int noDelay = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    session.StartSession(qm::UniqueFd(server), 2525);
    ASSERT_EQ(sessiontest::ReadReply(client).substr(0, 4), "220 ");
    ASSERT_EQ(Say(session, client, "HELO client.example").substr(0, 4), "250 ");

    std::vector<std::vector<std::string>> cuts;
    for (size_t at = 1; at < c.sent.size(); ++at) cuts.push_back({c.sent.substr(0, at), c.sent.substr(at)});
    const size_t dot = c.sent.size() - 3;
    cuts.push_back({c.sent.substr(0, dot), ".", "\r", "\n"});
    // And a read for every byte: an over-long line in many pieces.
    cuts.emplace_back();
    for (char byte : c.sent) cuts.back().push_back(std::string(1, byte));
    for (const auto& reads : cuts) {
        std::string stored;
        const std::string reply = Transfer(session, client, reads, stored);
        const std::string cut =
            std::to_string(reads.size()) + " reads, the first of " + std::to_string(reads[0].size()) + " bytes";
        ASSERT_EQ(reply, "250 Ok, message saved\r\n") << cut;
        ASSERT_TRUE(stored == c.stored) << cut << ": stored " << stored.size() << " bytes, want " << c.stored.size();
    }
    session.Close();
    ::close(client);
}

INSTANTIATE_TEST_SUITE_P(SessionDataReadsTest, EveryCutOfTheReads, ::testing::Range(size_t(0), ReadsCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return ReadsCases()[info.param].name; });

} // namespace
