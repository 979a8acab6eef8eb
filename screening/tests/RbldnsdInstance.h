#pragma once
// A private rbldnsd (Debian's blocklist name server, installed by
// scripts/setup.sh) on a loopback port, serving zones written by the test,
// with its query log: what the checks asked shows there.
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qmtest {

class RbldnsdInstance {
public:
    struct Zone {
        std::string name; // e.g. "bl.test"
        std::string type; // ip4set, dnset, generic
        std::string data; // the zone file
    };

    explicit RbldnsdInstance(const std::vector<Zone>& zones) {
        char pattern[] = "/tmp/qm-rbldnsd-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        dir_ = pattern;
        // The daemon reads its files and writes its log as nobody.
        ::chmod(dir_.c_str(), 0755);
        log_ = dir_ + "/queries.log";
        std::ofstream(log_).flush();
        ::chmod(log_.c_str(), 0666);
        port_ = UnusedLoopbackPort();
        std::vector<std::string> argv = {"rbldnsd", "-n", "-b", "127.0.0.1/" + std::to_string(port_),
                                         "-w",      dir_, "-l", "+" + log_};
        if (::geteuid() == 0) {
            argv.push_back("-u");
            argv.push_back("nobody");
        }
        for (size_t i = 0; i < zones.size(); ++i) {
            const std::string file = "zone" + std::to_string(i);
            std::ofstream(dir_ + "/" + file) << zones[i].data;
            ::chmod((dir_ + "/" + file).c_str(), 0644);
            argv.push_back(zones[i].name + ":" + zones[i].type + ":" + file);
        }
        ready_ = process_.Start(argv) && process_.WaitForOutput(" started") &&
                 process_.WaitForListener("127.0.0.1", port_, Transport::Udp);
    }
    ~RbldnsdInstance() {
        process_.Stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    RbldnsdInstance(const RbldnsdInstance&) = delete;
    RbldnsdInstance& operator=(const RbldnsdInstance&) = delete;

    bool Ready() const { return ready_; }
    uint16_t Port() const { return port_; }
    std::string Output() const { return process_.Output(); }

    // The names asked so far, in order (the daemon logs a query before it
    // answers it). Mark() and NamesSince(mark) give those of one step.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string time, client, name;
            if (fields >> time >> client >> name) names.push_back(name);
        }
        return names;
    }
    size_t Mark() const { return Names().size(); }
    std::vector<std::string> NamesSince(size_t mark) const {
        std::vector<std::string> names = Names();
        names.erase(names.begin(), names.begin() + long(std::min(mark, names.size())));
        return names;
    }

private:
    ChildProcess process_;
    std::string dir_;
    std::string log_;
    uint16_t port_ = 0;
    bool ready_ = false;
};

} // namespace qmtest
