#pragma once
// A private clamd for tests: its own configuration, socket and a one-line
// signature database for the EICAR test string (no freshclam, no system
// service). Stopped with the object.
#include "testsupport/ChildProcess.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace qmtest {

// The EICAR test string, the standard harmless "virus".
inline std::string EicarText() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

class ClamdInstance {
public:
    // Writes the configuration into `folder`; StreamMaxLength caps INSTREAM.
    bool Start(const std::string& folder, const std::string& streamMaxLength = "1M") {
        folder_ = folder;
        std::filesystem::create_directories(folder + "/db");
        std::string hex;
        for (unsigned char c : std::string("EICAR-STANDARD-ANTIVIRUS-TEST-FILE")) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        std::ofstream(folder + "/db/eicar.ndb") << "Quillmere-Test-EICAR:0:*:" << hex << "\n";
        std::ofstream(folder + "/clamd.conf") << "LocalSocket " << SocketPath() << "\n"
                                              << "DatabaseDirectory " << folder << "/db\n"
                                              << "Foreground yes\nSelfCheck 0\n"
                                              << "StreamMaxLength " << streamMaxLength << "\n";
        if (!process_.Start({"/usr/sbin/clamd", "-c", folder + "/clamd.conf"})) return false;
        // clamd listens before it loads the database and prints this line
        // after loading it.
        return process_.WaitForOutput("Self checking disabled.") &&
               process_.WaitForListener(SocketPath(), 0, Transport::Unix);
    }
    void Stop() { process_.Stop(); }
    std::string SocketPath() const { return folder_ + "/clamd.sock"; }
    std::string ConfigPath() const { return folder_ + "/clamd.conf"; }
    const std::string& Output() const { return process_.Output(); }

private:
    std::string folder_;
    ChildProcess process_;
};

} // namespace qmtest
