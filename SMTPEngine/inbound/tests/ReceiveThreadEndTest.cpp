// A receive thread that ends with a connection handed to it but not yet
// taken (a hang-up's stop and the listener's last accept cross) closes that
// connection: its client is not left waiting for a greeting, and the
// gateway keeps no socket open for it.
#include "SMTPEngine/inbound/ReceiveThread.h"
#include "SMTPEngine/inbound/tests/SessionTestSupport.h"
#include "platform/Event.h"
#include "platform/ThreadMessages.h"
#include "services/EngineMessages.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs the thread's end on the calling thread, whose queue then holds what
// was handed to it.
class EndingReceiveThread : public CReceiveThread {
public:
    explicit EndingReceiveThread(qm::Waitable* stop) : CReceiveThread(stop, NoEngine()) {}
    void End() { OnShutdown(); }
};

TEST(ReceiveThreadEnd, AConnectionHandedOverWithTheStopIsClosed) {
    qm::EnsureMessageQueue();
    qm::Event stop{qm::EventReset::Manual, true};
    EndingReceiveThread thread(&stop);
    int server = -1, client = -1;
    sessiontest::ConnectedPair(server, client);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(qm::PostThreadMessage(qm::CurrentThreadId(), MsgNewConnection, uintptr_t(server), 25));
    thread.End();
    // The close reaches the client at once; the bound only keeps a fault
    // from hanging the run.
    pollfd ready{client, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30000), 1);
    char byte = 0;
    EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "the client got bytes, not the end of the connection";
    close(client);
}

} // namespace
