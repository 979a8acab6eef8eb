#pragma once
// The installer library's long-lived parts, made when the installer loads
// it: where its failures go (the installer's callback) and the clock the
// install survey dates its answer by. The library has no use for the rest of
// Services: no engine, web server, sessions, page table, rule manager,
// texts, system messages or worker threads (Absent()).
#include "services/Services.h"
#include "setup/SetupErrors.h"

#include <string>
#include <vector>

class SetupRoot {
public:
    SetupRoot();
    SetupRoot(const SetupRoot&) = delete;
    SetupRoot& operator=(const SetupRoot&) = delete;

    Services& Get() { return services_; }
    qmsetup::SetupErrors& Errors() { return errors_; }

    // The parts of Services the library leaves empty.
    static std::vector<std::string> Absent();

private:
    qmsetup::SetupErrors errors_;
    Services services_;
};
