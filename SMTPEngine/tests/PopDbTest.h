#pragma once
// What the POP session tests share: the delivery tests' database with the
// POP tables emptied, the domain "pop.test" and an Inbound folder of their own.
#include "SMTPEngine/tests/DeliveryTestSupport.h"
#include "database/directory/Domains.h"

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

    static inline int64_t domainId_ = 0;
    std::filesystem::path inbound_;
};

} // namespace poptest
