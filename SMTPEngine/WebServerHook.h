#pragma once
// The engine's hold on the web server, which lives in a layer above it: the
// program registers its web server at start, and the engine starts it with
// its workers, stops it with them and hands it the thread messages it does
// not know itself. Without a registration the engine runs without one.
#include "platform/Event.h"
#include "platform/ThreadMessages.h"

#include <cstdint>
#include <memory>

inline constexpr uint32_t MsgHttpSocketClosed = 1034;     // wParam the connection, lParam its serial
inline constexpr uint32_t MsgReloadAllowedClients = 1035; // to the HTTP listener

class IWebServer {
public:
    virtual ~IWebServer() = default;
    // Starts the listener (and through it the workers); `shutdown` ends the
    // listener, closed connections are reported to `engineThread`.
    virtual void Start(qm::Event& shutdown, uint32_t engineThread) = 0;
    // After `shutdown` was set: waits for the listener, ends the workers and
    // deletes the connections left.
    virtual void Stop() = 0;
    // True when the message was the web server's.
    virtual bool OnEngineMessage(const qm::ThreadMessage& message) = 0;
};

void SetWebServer(std::unique_ptr<IWebServer> server);
// The registered web server, or null.
IWebServer* GetWebServer();
