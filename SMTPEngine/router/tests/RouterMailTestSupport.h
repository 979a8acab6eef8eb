#pragma once
// A real router on a fresh database with the local domain 3 "local.test",
// and what the system-message tests read the queued mail with.
#include "SMTPEngine/notices/tests/MaintenanceTestSupport.h"
#include "SMTPEngine/router/tests/RouterTestSupport.h"
#include "services/tests/SystemMessageTestSupport.h"

#include <memory>

namespace routertest {

class RouterMailTest : public RouterDbTest {
protected:
    void SetUp() override {
        RouterDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        environment_ = std::make_unique<systemmsgtest::Environment>();
        services_.systemMessages = &environment_->Messages();
        Exec("insert into domains (id, name) values (3, 'local.test')");
        real_.UseDatabase(&db_);
        maintenancetest::DrainLog();
    }
    void TearDown() override {
        services_.systemMessages = nullptr;
        environment_.reset();
        RouterDbTest::TearDown();
    }
    const systemmsgtest::Folders& Dirs() const { return environment_->Dirs(); }

    std::unique_ptr<systemmsgtest::Environment> environment_;
    // The router's mail renders through the environment's queue.
    Services services_ = RouterServices();
    CRouterThread real_{nullptr, nullptr, services_};
};

} // namespace routertest
