#pragma once
// A program's long-lived parts for the tests, filled as a program's main
// fills them: the process's lower-layer parts, and a session table and a page
// table of its own, so that no test sees another's log-ons. A test that needs
// a request's Services, another clock or another database builds its own.
#include "services/ListImportGate.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/SystemMailWorker.h"

#include <mutex>

#include <string>
#include <vector>

namespace qmtest {

class TestProgram {
public:
    TestProgram();
    TestProgram(const TestProgram&) = delete;
    TestProgram& operator=(const TestProgram&) = delete;

    Services& Get() { return services_; }
    CSessionMap& Sessions() { return sessions_; }
    PageRegistry& Pages() { return pages_; }
    CSystemMailWorker& SystemMail() { return systemMail_; }
    // Waits for the system mail posted so far; the lines its jobs logged
    // since the last call.
    std::string TakeSystemMailLog();

    // The parts it fills. It leaves out the engine and the web server, which
    // exist only in the hosts that start them, the XML-RPC page, which comes
    // with a filled page table, and the system messages, which render only
    // where a test gives them a renderer.
    static std::vector<std::string> Filled();

private:
    CSessionMap sessions_;
    PageRegistry pages_;
    CListImportGate listImports_;
    Services services_;
    std::mutex mailLogLock_;
    CSessionLog mailLog_;
    // Last: its jobs use the parts above until it has ended.
    CSystemMailWorker systemMail_;
};

} // namespace qmtest
