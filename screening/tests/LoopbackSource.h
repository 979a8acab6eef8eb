#pragma once
// A verification source on loopback for the session and end-to-end tests:
// the SMTP source row that makes a domain ask a test's own peer, and the
// peer scripts that cannot give an answer.
#include "database/directory/AuthServers.h"
#include "screening/verify/UserVerify.h"
#include "testsupport/ScriptedPeer.h"

#include <string>

namespace qmtest {

// A verification source of `type` on 127.0.0.1:`port`; its id, 0 on a
// database error.
inline int64_t WriteLoopbackSource(CSmtpDB& db, int16_t type, int port) {
    AuthServerRecord record;
    record.Name = "loopback source " + std::to_string(port);
    record.Host = "127.0.0.1";
    record.port = int16_t(port);
    record.type = type;
    int64_t id = 0;
    return WriteAuthServer(db, record, id) ? id : 0;
}

// An SMTP verification source on 127.0.0.1:`port`, made the domain's only
// source; false on a database error.
inline bool LinkLoopbackSource(CSmtpDB& db, int64_t domainId, int port) {
    const int64_t id = WriteLoopbackSource(db, SourceSmtp, port);
    return id != 0 && WriteDomainAuthServers(db, domainId, {id});
}

// Greets with 421 and says goodbye to QUIT.
inline void RefusesForNow(PeerConnection& c) {
    c.Write("421 busy, try later\r\n");
    std::string line;
    while (c.ReadLine(line))
        if (line == "QUIT") c.Write("221 bye\r\n");
}

} // namespace qmtest
