// POP3 sessions against a scripted server, for the replies Dovecot never
// gives: no CAPA, no UIDL, refused RETR and STAT, no APOP time stamp, and
// LIST sizes near or far from the message's.
#include "SMTPEngine/pop/tests/ScriptedPop.h"
#include "database/directory/Domains.h"
#include "database/directory/PopSources.h"

#include <sstream>

namespace {

namespace fs = std::filesystem;

using poptest::ScriptedPop;
using PopScriptedTest = poptest::ScriptedPopTest;

// The message as RETR sends it: the text line ".dotted" carries an added dot and a lone dot ends
// the reply. Of its 68 bytes, 64 remain without the 3 of the end line and the added dot.
const std::string kMessage = "From: a@far.test\r\nTo: bob@pop.test\r\nSubject: s\r\n\r\n..dotted\r\nend\r\n.\r\n";

// What every queued .MSG file must hold, byte for byte. The sizes listed in the cases stand
// against its 64 bytes: 60 and 80 are near enough to be accepted, 3 and 6000 are not.
const std::string kUnstuffed = "From: a@far.test\r\nTo: bob@pop.test\r\nSubject: s\r\n\r\n.dotted\r\nend\r\n";

// Runs one whole session per case against a fresh server. With a UIDL listed, an accepted message
// stays on the server, so QUIT follows NOOP directly; in the case without UIDLs, DELE 1 must come
// between them.
TEST_F(PopScriptedTest, ServerReplies) {
    struct Case {
        const char* name;
        std::string greeting;
        // A command the script lacks is answered "-ERR unknown", which is how the first case
        // refuses CAPA. Replies under "RETR" go by use, not by message number: in the put-back
        // case RETR 1 is refused, RETR 2 gets the message and the second RETR 1 is refused again.
        ScriptedPop::Script script;
        int16_t apop;
        // Looked for as one unbroken stretch: a command added or missing within it fails the case,
        // while what comes before or after may differ.
        const char* commands; // what the server must have heard, in order
        size_t queued;
    } cases[] = {
        {"no CAPA, no UIDL: retrieved then deleted",
         "+OK ready\r\n",
         {{"USER", {"+OK\r\n"}},
          {"PASS", {"+OK\r\n"}},
          {"STAT", {"+OK 1 60\r\n"}},
          {"UIDL", {"-ERR no\r\n"}},
          {"LIST", {"+OK\r\n1 60\r\n.\r\n"}},
          {"RETR", {"+OK\r\n" + kMessage}},
          {"NOOP", {"+OK\r\n"}},
          {"DELE", {"+OK\r\n"}},
          {"QUIT", {"+OK\r\n"}}},
         0,
         "CAPA\nUSER alice\nPASS Scripted-Secret-9\nSTAT\nUIDL\nLIST\nRETR 1\nNOOP\nDELE 1\nQUIT\n",
         1},
        {"STAT refused: QUIT at once",
         "+OK ready\r\n",
         {{"CAPA", {"+OK\r\n.\r\n"}},
          {"USER", {"+OK\r\n"}},
          {"PASS", {"+OK\r\n"}},
          {"STAT", {"-ERR busy\r\n"}},
          {"QUIT", {"+OK\r\n"}}},
         0,
         "CAPA\nUSER alice\nPASS Scripted-Secret-9\nSTAT\nQUIT\n",
         0},
        {"RETR refused: put back once",
         "+OK ready\r\n",
         {{"CAPA", {"+OK\r\n.\r\n"}},
          {"USER", {"+OK\r\n"}},
          {"PASS", {"+OK\r\n"}},
          {"STAT", {"+OK 2 120\r\n"}},
          {"UIDL", {"+OK\r\n1 u1\r\n2 u2\r\n.\r\n"}},
          {"LIST", {"+OK\r\n1 60\r\n2 60\r\n.\r\n"}},
          {"RETR", {"-ERR locked\r\n", "+OK\r\n" + kMessage, "-ERR locked\r\n"}},
          {"QUIT", {"+OK\r\n"}}},
         0,
         "RETR 1\nRETR 2\nRETR 1\nQUIT\n",
         1},
        {"APOP required without a time stamp",
         "+OK ready\r\n",
         {{"CAPA", {"+OK\r\n.\r\n"}}, {"QUIT", {"+OK\r\n"}}},
         1,
         "CAPA\nQUIT\n",
         0},
        {"listed size far larger than sent: its end is in doubt",
         "+OK ready\r\n",
         {{"CAPA", {"+OK\r\n.\r\n"}},
          {"USER", {"+OK\r\n"}},
          {"PASS", {"+OK\r\n"}},
          {"STAT", {"+OK 1 6000\r\n"}},
          {"UIDL", {"+OK\r\n1 big\r\n.\r\n"}},
          {"LIST", {"+OK\r\n1 6000\r\n.\r\n"}},
          {"RETR", {"+OK\r\n" + kMessage}},
          {"NOOP", {"+OK\r\n"}},
          {"QUIT", {"+OK\r\n"}}},
         0,
         "RETR 1\nNOOP\nQUIT\n",
         0},
        {"listed size a little larger than sent",
         "+OK ready\r\n",
         {{"CAPA", {"+OK\r\n.\r\n"}},
          {"USER", {"+OK\r\n"}},
          {"PASS", {"+OK\r\n"}},
          {"STAT", {"+OK 1 80\r\n"}},
          {"UIDL", {"+OK\r\n1 near\r\n.\r\n"}},
          {"LIST", {"+OK\r\n1 80\r\n.\r\n"}},
          {"RETR", {"+OK\r\n" + kMessage}},
          {"NOOP", {"+OK\r\n"}},
          {"QUIT", {"+OK\r\n"}}},
         0,
         "RETR 1\nNOOP\nQUIT\n",
         1},
        {"listed size far smaller than sent: its end is in doubt",
         "+OK ready\r\n",
         {{"CAPA", {"+OK\r\n.\r\n"}},
          {"USER", {"+OK\r\n"}},
          {"PASS", {"+OK\r\n"}},
          {"STAT", {"+OK 1 3\r\n"}},
          {"UIDL", {"+OK\r\n1 small\r\n.\r\n"}},
          {"LIST", {"+OK\r\n1 3\r\n.\r\n"}},
          {"RETR", {"+OK\r\n" + kMessage}},
          {"NOOP", {"+OK\r\n"}},
          {"QUIT", {"+OK\r\n"}}},
         0,
         "RETR 1\nNOOP\nQUIT\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(inbound_);
        fs::create_directories(inbound_);
        // UIDLs are not cleared here, so the cases list different ones (u1 and u2, big, near,
        // small); one used twice could be taken for a message already fetched.
        Execute("delete from externalmailrcpts");
        std::string commands;
        std::string log;
        {
            ScriptedPop server(c.greeting, c.script);
            log = Run(server.Port(), c.apop);
            commands = server.Commands();
        }
        EXPECT_NE(commands.find(c.commands), std::string::npos) << commands << log;
        // Tests something only when apop is set: the password must then not have been sent in
        // clear. With apop 0 both sides are the same search and agree.
        EXPECT_EQ(commands.find("Scripted-Secret-9"), c.apop ? std::string::npos : commands.find("Scripted-Secret-9"));
        const auto bodies = Queued();
        ASSERT_EQ(bodies.size(), c.queued) << log;
        for (const std::string& body : bodies) EXPECT_EQ(body, kUnstuffed);
    }
}

// A mailbox of distinct messages for bob, as RETR answers them.
std::vector<std::string> Retrievals(const std::vector<std::string>& ids) {
    std::vector<std::string> replies;
    for (const std::string& id : ids)
        replies.push_back("+OK\r\nFrom: a@far.test\r\nTo: bob@pop.test\r\nSubject: s\r\nMessage-ID: <" + id +
                          "@far.test>\r\n\r\nbody of " + id + "\r\n.\r\n");
    return replies;
}

// The listed messages, fetched in their order, get the retrievals in
// theirs, and each is listed with the size of the one it gets.
ScriptedPop::Script Pipelining(const std::string& listing, std::vector<std::string> retrievals) {
    std::string uidls = "+OK\r\n", sizes = "+OK\r\n";
    std::istringstream numbers(listing);
    size_t index = 0;
    for (std::string n; numbers >> n; ++index) {
        uidls += n + " u" + n + "\r\n";
        // Mirrors the server, which repeats its last RETR reply once the list runs out. The
        // retrievals must not be empty, or size() - 1 wraps round.
        const std::string& retrieval = retrievals[std::min(index, retrievals.size() - 1)];
        // For the id "one" the size is 91: 48 for the three common header lines, 28 for the
        // Message-ID line, 2 for the blank line and 13 for the body.
        sizes += n + " " + std::to_string(poptest::ListedSize(retrieval)) + "\r\n";
    }
    // STAT answers 3 messages whatever the listing holds, so it need not agree with UIDL and LIST.
    // The retrievals are moved away here, so the sizes have to be built before.
    return {{"CAPA", {"+OK\r\nPIPELINING\r\n.\r\n"}},
            {"USER", {"+OK\r\n"}},
            {"PASS", {"+OK\r\n"}},
            {"STAT", {"+OK 3 360\r\n"}},
            {"UIDL", {uidls + ".\r\n"}},
            {"LIST", {sizes + ".\r\n"}},
            {"RETR", std::move(retrievals)},
            {"DELE", {"+OK\r\n"}},
            {"NOOP", {"+OK\r\n"}},
            {"QUIT", {"+OK\r\n"}}};
}

// Two sessions share one Inbound folder and database. The first leaves messages 1 and 2 queued and
// their UIDLs recorded; the second relies on those records to delete them without another RETR,
// and adds a third file to the two.
TEST_F(PopScriptedTest, MessagesReceivedWholeBeforeTheConnectionBreaksAreKeptAndDeletedNextTime) {
    std::vector<std::string> first = Retrievals({"one", "two"});
    first.push_back(std::string("+OK\r\nFrom: a@far.test\r\nTo: bob@pop.test\r\n") + ScriptedPop::kDrop);
    // One account serves both sessions, so the second finds the UIDLs the first recorded. The port
    // is set on a copy, as each server gets its own when it is built.
    const PopSourceRecord account = Deleting(0);
    std::string commands, log;
    {
        ScriptedPop server("+OK ready\r\n", Pipelining("1 2 3", first));
        PopSourceRecord here = account;
        here.port = int16_t(server.Port());
        log = RunAccount(here);
        commands = server.Commands();
    }
    // All three asked for at once; none deleted, since the session broke
    // before their group was stored.
    EXPECT_NE(commands.find("RETR 1\nRETR 2\nRETR 3\n"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("DELE"), std::string::npos) << commands;
    EXPECT_EQ(Queued().size(), 2u) << log;
    EXPECT_EQ(Files(".ctl"), 2u) << log;
    EXPECT_EQ(Files(".LCK"), 0u) << log;
    EXPECT_EQ(Count("select count(*) from externalmailUIDLs where uidl in ('u1', 'u2')"), 2);
    EXPECT_EQ(Count("select count(*) from externalmailUIDLs where uidl = 'u3'"), 0);

    // The next session deletes the two it knows and fetches the third.
    {
        // One retrieval is enough: this session's first RETR is for message 3 and gets the list's
        // first reply.
        ScriptedPop server("+OK ready\r\n", Pipelining("1 2 3", Retrievals({"three"})));
        PopSourceRecord here = account;
        here.port = int16_t(server.Port());
        log = RunAccount(here);
        commands = server.Commands();
    }
    // The reply to NOOP shows the third ended where the server ended it.
    EXPECT_NE(commands.find("DELE 1\nDELE 2\nRETR 3\nNOOP\nDELE 3\nQUIT\n"), std::string::npos) << commands;
    EXPECT_EQ(Queued().size(), 3u) << log;
    EXPECT_EQ(Files(".LCK"), 0u) << log;
}

// Both messages arrive whole but storing them fails, so QUIT must follow NOOP without a DELE and
// no UIDL may be recorded: the messages stay available to a later session.
TEST_F(PopScriptedTest, AGroupThatCannotBeStoredIsNeitherRecordedNorDeleted) {
    // Folders in the way of the first control files' names.
    for (const char* name : {"QM000000001.ctl", "QM000000002.ctl", "QM000000003.ctl"})
        fs::create_directories(inbound_ / name);
    std::string commands, log;
    {
        ScriptedPop server("+OK ready\r\n", Pipelining("1 2", Retrievals({"one", "two"})));
        log = RunAccount(Deleting(server.Port()));
        commands = server.Commands();
    }
    EXPECT_NE(commands.find("RETR 1\nRETR 2\nNOOP\nQUIT\n"), std::string::npos) << commands;
    // Each message's lines, then its failure.
    const size_t one = log.find("Retrieved by POP3: one@far.test"), two = log.find("Retrieved by POP3: two@far.test");
    const size_t firstFailure = log.find("Unable to create the message file");
    // If the first search found nothing, firstFailure + 1 wraps to 0 and this one finds nothing
    // either, so the one ASSERT below covers both.
    const size_t secondFailure = log.find("Unable to create the message file", firstFailure + 1);
    ASSERT_NE(secondFailure, std::string::npos) << log;
    EXPECT_LT(one, firstFailure) << log;
    EXPECT_LT(firstFailure, two) << log;
    EXPECT_LT(two, secondFailure) << log;
    EXPECT_TRUE(Queued().empty()) << log;
    EXPECT_EQ(Files(".LCK"), 0u) << log;
    EXPECT_EQ(Count("select count(*) from externalmailUIDLs"), 0);
    EXPECT_EQ(Count("select count(*) from externalmailrcpts"), 0);
    size_t leftovers = 0;
    // The folders made above are not regular files and do not count.
    for (const auto& entry : fs::directory_iterator(inbound_)) leftovers += entry.is_regular_file();
    EXPECT_LE(leftovers, 1u) << "only the counter file may stay";
}

} // namespace
