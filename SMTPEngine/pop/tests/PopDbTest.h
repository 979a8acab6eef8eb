#pragma once
// What the POP session tests share: the delivery tests' database with the
// POP tables emptied, the domain "pop.test" and an Inbound folder of their own.
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "database/directory/Domains.h"
#include "database/directory/PopSources.h"

namespace poptest {

class PopDbTest : public deliverytest::DeliveryTest {
protected:
    // Each suite gets a database of its own, so the domain is made again.
    static void SetUpTestSuite() {
        DeliveryTest::SetUpTestSuite();
        domainId_ = 0;
    }
    void SetUp() override {
        DeliveryTest::SetUp();
        if (IsSkipped()) return;
        for (const char* table : {"externalmailsources", "externalmailUIDLs", "externalmailrcpts"})
            Execute(std::string("delete from ") + table);
        if (domainId_ == 0) {
            DomainRecord domain;
            domain.Name = "pop.test";
            ASSERT_TRUE(WriteDomain(*db_, domain, 0)) << db_->LastError();
            domainId_ = domain.id;
        }
        inbound_ = temp_ / "popin";
        std::filesystem::remove_all(inbound_);
        std::filesystem::create_directories(inbound_);
        Setting("Directories", "Inbound", inbound_.string() + "/");
        Setting("Special", "EmergencyCutoff", "0");
    }

    // A stored account of the domain on 127.0.0.1:port, due now.
    static PopSourceRecord NewAccount(int port, int ssl, const std::string& user, const std::string& password) {
        PopSourceRecord account;
        account.domainid = domainId_;
        account.Name = user + "-account";
        account.Host = "127.0.0.1";
        account.port = int16_t(port);
        account.ssl = int16_t(ssl);
        account.timeout = 30;
        account.AuthLogon = user;
        account.AuthPassword = password;
        account.lastcheck = fb::Timestamp::FromUnixTime(1000000000);
        EXPECT_TRUE(WritePopSource(*db_, account, 0)) << db_->LastError();
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute("select max(id) from externalmailsources");
        account.id = st.Fetch() ? st.GetInt64(1) : 0;
        tr.Commit();
        return account;
    }

    static inline int64_t domainId_ = 0;
    std::filesystem::path inbound_;
};

} // namespace poptest
