// The method table's slots and name map are filled once, however many
// workers build their first page at the same moment.
#include "xmlrpc/XmlRpcHandlerSlots.h"
#include "xmlrpc/tests/XmlRpcTestCall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Runs in a process of its own (the death-test child), where no page was
// built yet: the test is about the first construction.
[[noreturn]] void ConcurrentFirstPages() {
    if (xmlrpc::FillCount() != 0) std::exit(2);
    constexpr int kWorkers = 8;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            webtest::TestRequest request("POST", "view=xmlrpc", rpctest::CallXml("ListMethods"), "text/xml");
            ++ready;
            while (ready.load() < kWorkers) std::this_thread::yield();
            CXmlRpc page(request.data);
            PageDescriptor descriptor;
            page.HandleRequest(descriptor);
            if (rpctest::Strings(request.data.Document().GetDocumentText()).size() != xmlrpc::kMethodCount) ++wrong;
            if (xmlrpc::FindMethod("DeleteFromBlacklist") != 66 || xmlrpc::RowHandler(0) != &CXmlRpc::ListMethods)
                ++wrong;
        });
    }
    for (std::thread& t : workers) t.join();
    std::exit(wrong.load() == 0 && xmlrpc::FillCount() == 1 ? 0 : 1);
}

TEST(XmlRpcTable, ConcurrentFirstRequestsFillItOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ConcurrentFirstPages(), ::testing::ExitedWithCode(0), "");
}

TEST(XmlRpcTable, EveryNameJoinsItsSlot) {
    xmlrpc::HandlerSlots slots;
    EXPECT_TRUE(slots.Set("ListFilterExt", &CXmlRpc::ListFilterExt));
    EXPECT_EQ(slots.rows[42], &CXmlRpc::ListFilterExt);
    EXPECT_TRUE(slots.Set("BATVSign", &CXmlRpc::Logout));
    EXPECT_EQ(slots.hidden[3], &CXmlRpc::Logout);
    // Names are compared with case; unknown ones join nothing.
    EXPECT_FALSE(slots.Set("listfilterext", &CXmlRpc::Logout));
    EXPECT_FALSE(slots.Set("Nothing", &CXmlRpc::Logout));
    // The meta methods and log-on always have theirs.
    xmlrpc::HandlerSlots filled;
    xmlrpc::FillHandlerSlots(filled);
    for (size_t i : {0, 1, 2, 3, 4, 42}) EXPECT_NE(filled.rows[i], nullptr) << xmlrpc::MethodRow(i).name;
}

} // namespace
