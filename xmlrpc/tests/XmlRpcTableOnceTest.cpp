// The method table's name map is filled once, however many workers build
// their first page at the same moment; every name has its handler.
#include "xmlrpc/XmlRpcLists.h"
#include "xmlrpc/XmlRpcMethodTable.h"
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

TEST(XmlRpcTable, EveryNameHasItsHandler) {
    EXPECT_EQ(xmlrpc::RowHandler(42), &CXmlRpc::ListFilterExt);
    EXPECT_STREQ(xmlrpc::HiddenName(3), "BATVSign");
    EXPECT_EQ(xmlrpc::HiddenHandler(3), &CXmlRpc::BATVSign);
    // Names are compared with case; unknown ones have no row.
    EXPECT_EQ(xmlrpc::FindMethod("listfilterext"), -1);
    EXPECT_EQ(xmlrpc::FindMethod("Nothing"), -1);
    for (size_t i = 0; i < xmlrpc::kMethodCount; ++i) {
        EXPECT_NE(xmlrpc::RowHandler(i), nullptr) << xmlrpc::MethodRow(i).name;
        EXPECT_EQ(xmlrpc::FindMethod(xmlrpc::MethodRow(i).name), int(i));
    }
    for (size_t i = 0; i < xmlrpc::kHiddenCount; ++i) EXPECT_NE(xmlrpc::HiddenHandler(i), nullptr) << i;
}

// Every list row's name spells what its handler does; no other name does.
TEST(XmlRpcTable, ListNamesSpellTheirOperation) {
    int lists = 0;
    for (size_t i = 0; i < xmlrpc::kMethodCount; ++i) {
        const XmlRpcMethodRow& row = xmlrpc::MethodRow(i);
        const bool isList = row.handler == &CXmlRpc::RpcListMethod;
        EXPECT_EQ(xmlrpc::FindListMethod(row.name).has_value(), isList) << row.name;
        lists += isList;
    }
    EXPECT_EQ(lists, 24);
    struct Case {
        const char* name;
        xmlrpc::ListOp op;
        xmlrpc::ListScope scope;
        bool black;
    };
    for (const Case& c : {Case{"GetUserWhitelist", xmlrpc::ListOp::Get, xmlrpc::ListScope::User, false},
                          Case{"AddToDomainBlacklist", xmlrpc::ListOp::Add, xmlrpc::ListScope::Domain, true},
                          Case{"DeleteFromGlobalWhitelist", xmlrpc::ListOp::Delete, xmlrpc::ListScope::Global, false},
                          Case{"DeleteFromBlacklist", xmlrpc::ListOp::Delete, xmlrpc::ListScope::ByOwner, true}}) {
        const auto method = xmlrpc::FindListMethod(c.name);
        ASSERT_TRUE(method) << c.name;
        EXPECT_EQ(method->op, c.op) << c.name;
        EXPECT_EQ(method->scope, c.scope) << c.name;
        EXPECT_EQ(method->black, c.black) << c.name;
    }
    for (const char* name : {"GetWhitelists", "Getwhitelist", "AddUserWhitelist", "GetUserGreylist", ""})
        EXPECT_FALSE(xmlrpc::FindListMethod(name)) << name;
}

} // namespace
