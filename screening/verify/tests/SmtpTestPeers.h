#pragma once
// What the verification-client tests talk to: a scripted SMTP dialogue on a
// loopback peer, and the settings of verification sources and domains in
// the test database.
#include "testsupport/ScriptedPeer.h"

#include <strings.h>

#include <string>
#include <utility>
#include <vector>

namespace qmtest {

// Greets, then answers each command by the first rule whose prefix it
// starts with (case ignored); "250 ok" when none does. QUIT gets 221 and
// ends the dialogue; a rule whose reply is empty closes the connection
// without an answer. Every command seen is kept.
struct SmtpDialogue {
    std::string greeting = "220 peer.test ESMTP";
    std::vector<std::pair<std::string, std::string>> rules;
    std::vector<std::string> seen;
    bool closedByClient = false;

    void Run(PeerConnection& c) {
        c.Write(greeting + "\r\n");
        std::string line;
        while (c.ReadLine(line)) {
            seen.push_back(line);
            std::string reply = "250 ok";
            bool ruled = false;
            for (const auto& [prefix, answer] : rules)
                if (strncasecmp(line.c_str(), prefix.c_str(), prefix.size()) == 0) {
                    reply = answer;
                    ruled = true;
                    break;
                }
            if (!ruled && strncasecmp(line.c_str(), "QUIT", 4) == 0) {
                c.Write("221 bye\r\n");
                break;
            }
            if (reply.empty()) return;
            c.Write(reply + "\r\n");
        }
        closedByClient = c.AtEndOfStream();
    }
};

} // namespace qmtest
