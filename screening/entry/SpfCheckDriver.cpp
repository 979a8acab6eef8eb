// Runs SPF checks of the screening session for the RFC 7208 test-suite
// runner (screening/tests/dns/rfc7208_suite.py). Arguments: the port of a
// DNS server on 127.0.0.1, and "-v" to write each check's log lines to
// standard error. Each input line is "client-address TAB
// mail-from TAB helo"; each output line is the result number (1 none ..
// 7 unknown) and its name.
#include "platform/Dns.h"
#include "screening/LayerWiring.h"
#include "screening/SieveQM.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

class DriverSession : public CSieveQM {
public:
    DriverSession(const std::string& client, const std::string& sender, const std::string& helo) {
        record_.ip = client;
        record_.mailfrom = sender;
        const size_t at = sender.rfind('@');
        state_.envelope.senderLocal = at == std::string::npos ? sender : sender.substr(0, at);
        state_.envelope.senderDomain = at == std::string::npos ? std::string() : sender.substr(at + 1);
        state_.envelope.Helo = helo;
    }
};

std::string Field(const std::string& line, size_t index) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        start = line.find('\t', start);
        if (start == std::string::npos) return "";
        ++start;
    }
    return line.substr(start, line.find('\t', start) - start);
}

} // namespace

int main(int argc, char** argv) {
    const bool verbose = argc == 3 && std::string(argv[2]) == "-v";
    if (argc != 2 && !verbose) {
        std::fprintf(stderr, "usage: %s DNS-PORT [-v] < cases\n", argv[0]);
        return 2;
    }
    WireLayersUpToScreening();
    qm::SetDnsServer("127.0.0.1", uint16_t(std::atoi(argv[1])));
    // Long enough for the Python responder on a busy machine; the suite has
    // only a handful of time-out cases.
    qm::SetDnsTimeouts(2000, 1);
    std::string line;
    while (std::getline(std::cin, line)) {
        DriverSession session(Field(line, 0), Field(line, 1), Field(line, 2));
        SieveTest test;
        test.id = SieveTestLookup;
        test.arg1 = {"spf"};
        session.TestLookup(test);
        if (verbose) std::fprintf(stderr, "%s\n", session.SessionLog().GetText().c_str());
        std::printf("%d %s\n", session.state_.spf.spfState.result, session.state_.spf.spfState.resultName.c_str());
        std::fflush(stdout);
    }
    return 0;
}
