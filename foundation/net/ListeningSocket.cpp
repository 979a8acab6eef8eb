#include "foundation/net/ListeningSocket.h"

#include "platform/WinsockErrors.h"

#include <cstring>
#include <utility>

bool CListeningSocket::Start(int port, const char* address, const char* name) {
    CreateSocketEvent();
    SetLogType(0);
    m_acceptValue = unsigned(port);
    if (name && std::strcmp(name, "SSL-SMTP") == 0) m_acceptValue += ImplicitTlsFlag;
    return Listen(address, port, name);
}

void CListeningSocket::OnAccept() {
    int error = 0;
    qm::UniqueFd accepted = qm::AcceptSocket(SocketHandle(), nullptr, &error);
    if (!accepted) {
        // Another thread may have taken it, or the client gave up: nothing to log.
        if (error == qm::WSAEWOULDBLOCK) return;
        CStr text;
        text.FormatResource(1427, DescribeSocketError(error));
        Log(text.c_str(), CSessionLog::Note, 4);
        SessionLog().Write("----------", CSessionLog::Note, 4);
        SessionLog().Flush(LogType());
        return;
    }
    // Without a dispatcher the connection is closed as `accepted` goes.
    if (m_dispatcher) m_dispatcher(std::move(accepted), m_acceptValue);
}
