#pragma once
// QMDBTool's long-lived parts, made once by main and handed to the
// commands: the browser sessions a restore ends and the clock the date
// fix-up measures by. The tool has no use for the rest of Services: no
// engine, web server, page table, rule manager, texts, system messages or
// worker threads of its own (Absent()).
#include "services/Services.h"
#include "services/SessionMap.h"

#include <string>
#include <vector>

class DbToolRoot {
public:
    DbToolRoot();
    DbToolRoot(const DbToolRoot&) = delete;
    DbToolRoot& operator=(const DbToolRoot&) = delete;

    Services& Get() { return services_; }

    // The parts of Services the tool leaves empty.
    static std::vector<std::string> Absent();

private:
    CSessionMap sessions_;
    Services services_;
};
