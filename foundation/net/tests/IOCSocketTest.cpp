#include <gtest/gtest.h>

#include "foundation/net/IOCSocket.h"
#include "foundation/net/tests/SocketTestSupport.h"
#include "platform/Socket.h"
#include "platform/SocketCompletionPort.h"
#include "platform/SocketEvent.h"
#include "platform/Wait.h"
#include "platform/WinsockErrors.h"

#include <memory>

namespace {

// A connection deleted while its read still runs ends that read first (no
// transfer may land in its freed buffer; ASan keeps watch), leaves the port,
// and closes its socket: the peer reads end of stream.
TEST(IOCSocketTest, DeletingAConnectionCancelsAndClosesItsSocket) {
    qmtest::LoopbackPair pair;
    ASSERT_TRUE(pair.accepted);
    qm::SocketCompletionPort port;
    const int handle = pair.accepted.get();
    auto connection = std::make_unique<CIOCSocket>(std::move(pair.accepted));
    ASSERT_TRUE(connection->BindToPort(port));
    connection->IssueRead();
    connection.reset();

    char buffer[16];
    qm::IoRequest read{qm::kIoRead};
    EXPECT_EQ(port.StartRead(handle, &read, buffer, sizeof buffer), qm::WSAEINVAL); // not bound any more
    qm::SendBytes(pair.client.get(), "late", 4, nullptr);                           // lands nowhere
    qm::SocketEvent readable;
    readable.Select(pair.client.get(), qm::kNetRead);
    ASSERT_EQ(qm::WaitForOne(readable, 10000), 0);
    char byte;
    int error = 0;
    EXPECT_LE(qm::ReceiveBytes(pair.client.get(), &byte, 1, &error), 0); // end of stream, or reset
    qm::Completion c;
    EXPECT_FALSE(port.GetQueued(c, 0)); // nothing of it queued
    EXPECT_EQ(c.request, nullptr);
}

} // namespace
