#pragma once
// The engine's hold on the web server, a program beside it: the engine
// starts the program's web server (Services) with its workers, stops it with
// them and hands it the thread messages it does not know itself. Without one
// the engine runs without a web server.
#include "platform/Event.h"
#include "platform/ThreadMessages.h"

#include <cstdint>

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
    // Ends every browser and user session, also those kept for the next
    // start (a restored database knows none of them).
    virtual void EndSessions() = 0;
    // The end of a run, before the program frees what the pages use (the
    // engine, the page table, the sessions): waits up to `timeoutMs` in all
    // for workers that a stop left behind busy in a request, frees those
    // that ended, and says whether none is left running.
    virtual bool WaitOutlivingWorkers(uint32_t timeoutMs) = 0;
};
