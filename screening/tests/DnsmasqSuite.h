#pragma once
// Suites whose lookups go to Debian's dnsmasq on a loopback port: it answers
// for ".test" from the records a suite gives, and reads no system
// configuration. Each test points the process's resolver at it, with short
// time-outs, and back afterwards.
#include "platform/Dns.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmtest {

// Debian's dnsmasq on 127.0.0.1:`port`, answering for ".test" from `records`
// (dnsmasq options such as "--host-record=..."); true once it has started.
inline bool StartDnsmasq(ChildProcess& dnsmasq, int port, const std::vector<std::string>& records) {
    std::vector<std::string> arguments{"dnsmasq",
                                       "--keep-in-foreground",
                                       "--log-facility=-",
                                       "--conf-file=/dev/null",
                                       "--no-resolv",
                                       "--no-hosts",
                                       "--pid-file=",
                                       "--user=root",
                                       "--listen-address=127.0.0.1",
                                       "--bind-interfaces",
                                       "--port=" + std::to_string(port),
                                       "--local=/test/"};
    arguments.insert(arguments.end(), records.begin(), records.end());
    return dnsmasq.Start(arguments) && dnsmasq.WaitForOutput("started") &&
           dnsmasq.WaitForListener("127.0.0.1", port, Transport::Udp);
}

class DnsmasqSuite : public ::testing::Test {
protected:
    // From a suite's SetUpTestSuite: `records` are dnsmasq options such as
    // "--host-record=..." or "--server=/zone/127.0.0.1#port".
    static void StartDnsmasq(const std::vector<std::string>& records) {
        port_ = UnusedLoopbackPort();
        dnsmasq_ = new ChildProcess();
        ready_ = qmtest::StartDnsmasq(*dnsmasq_, port_, records);
    }
    static void StopDnsmasq() {
        delete dnsmasq_;
        dnsmasq_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(ready_) << "dnsmasq did not start (scripts/setup.sh installs it):\n" << dnsmasq_->Output();
        qm::SetDnsServer("127.0.0.1", uint16_t(port_));
        qm::SetDnsTimeouts(500, 1);
    }
    void TearDown() override {
        qm::SetDnsServer("", 0);
        qm::SetDnsTimeouts(2000, 2);
    }

    static inline ChildProcess* dnsmasq_ = nullptr;
    static inline int port_ = 0;
    static inline bool ready_ = false;
};

} // namespace qmtest
