#pragma once
// A real router on a fresh database with the local domain 3 "local.test",
// and what the system-message tests read the queued mail with.
#include "SMTPEngine/tests/MaintenanceTestSupport.h"
#include "SMTPEngine/tests/RouterTestSupport.h"
#include "services/tests/SystemMessageTestSupport.h"

#include <memory>

namespace routertest {

class RouterMailTest : public RouterDbTest {
protected:
    void SetUp() override {
        RouterDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        environment_ = std::make_unique<systemmsgtest::Environment>();
        Exec("insert into domains (id, name) values (3, 'local.test')");
        real_.UseDatabase(&db_);
        maintenancetest::DrainLog();
    }
    void TearDown() override {
        environment_.reset();
        RouterDbTest::TearDown();
    }
    const systemmsgtest::Folders& Dirs() const { return environment_->Dirs(); }

    std::unique_ptr<systemmsgtest::Environment> environment_;
    CRouterThread real_{nullptr, nullptr, RouterServices()};
};

} // namespace routertest
