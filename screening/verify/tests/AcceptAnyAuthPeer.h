#pragma once
// The verification source that would let anybody in: python3-aiosmtpd
// (screening/tests/peers/auth_smtpd.py, mode "any") answering 235 to AUTH
// LOGIN with any user name and password. Its output is read in order, so
// once a later line is seen every earlier one is counted.
#include "testsupport/ChildProcess.h"

#include <cstdlib>
#include <string>

namespace qmtest {

class AcceptAnyAuthPeer {
public:
    AcceptAnyAuthPeer() {
        const std::string script = std::string(QM_SOURCE_DIR) + "/screening/tests/peers/auth_smtpd.py";
        ready_ = peer_.Start({"/usr/bin/python3", script, "any", "-", "-"}) && peer_.WaitForOutput("READY ");
        if (ready_) port_ = std::atoi(peer_.Output().c_str() + peer_.Output().find("READY ") + 6);
    }
    bool Ready() const { return ready_; }
    int Port() const { return port_; }
    const std::string& Output() const { return peer_.Output(); }
    // Waits for the peer's line that it let that address in.
    bool WaitForLogOn(const std::string& address) { return peer_.WaitForOutput("AUTHENTICATED " + address + "\n"); }
    // How often it let that address in, of what was read so far.
    int LogOns(const std::string& address) const { return peer_.Count("AUTHENTICATED " + address + "\n"); }

private:
    ChildProcess peer_;
    bool ready_ = false;
    int port_ = 0;
};

} // namespace qmtest
