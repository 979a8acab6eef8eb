#pragma once
// CHTTPListenThread: the entry of the web server. It owns one listening
// socket per configured address and port, screens each client against the
// allowed web-client list and hands allowed sockets to the web server, which
// serves them on its completion-port workers.
#include "database/connection/Records.h"
#include "foundation/log/SessionLog.h"
#include "foundation/net/EventSocket.h"
#include "foundation/threads/Thread.h"
#include "platform/Event.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CHTTPListenThread;
class CWebServer;

using AllowedClient = std::pair<uint32_t, uint32_t>; // address, mask (network order)

// The allowed pairs of list rows (IP: address, Value: mask); a row that is
// not dotted IPv4 text is skipped with a line in `log`.
std::vector<AllowedClient> ParseAllowedClients(const std::vector<ListEntryRecord>& rows, CSessionLog& log);
bool IsClientAllowed(const std::vector<AllowedClient>& allowed, uint32_t peer);

class CHTTPListeningSocket : public CEventSocket {
public:
    CHTTPListeningSocket(CHTTPListenThread& listener, int port, bool https);
    void OnAccept() override;
    int Port() const { return port_; }
    bool IsHttps() const { return https_; }

private:
    CHTTPListenThread& listener_;
    int port_;
    bool https_;
};

class CHTTPListenThread : public CThread {
public:
    CHTTPListenThread(CWebServer& server, qm::Waitable* shutdown);

    // Set once the start-up has opened its sockets (or failed).
    qm::Event& Opened() { return opened_; }
    void ReloadAllowedClients();
    const std::vector<AllowedClient>& AllowedClients() const { return allowed_; }
    CWebServer& Server() { return server_; }
    // The addresses and ports listened on, in order ("127.0.0.1:4000").
    std::vector<std::string> ListeningOn() const;

protected:
    bool OnStartup() override;
    bool OnMessage(const qm::ThreadMessage& message) override;
    bool OnHandleSignalled(int index) override;
    void OnTimer() override;
    void OnShutdown() override;

private:
    CWebServer& server_;
    std::vector<std::unique_ptr<CHTTPListeningSocket>> sockets_;
    std::vector<AllowedClient> allowed_;
    qm::Event opened_{qm::EventReset::Manual, false};
};
