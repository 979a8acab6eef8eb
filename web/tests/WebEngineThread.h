#pragma once
// Stands in for the engine's thread where the web server runs without the
// engine (tests, benchmarks): it hears MsgHttpSocketClosed and lets the web
// server delete the closed connection.
#include "foundation/threads/Thread.h"
#include "platform/Event.h"
#include "web/WebServer.h"

namespace webtest {

class WebEngineThread : public CThread {
public:
    WebEngineThread(CWebServer& server, qm::Event& stop) : server_(server) {
        m_name = "Web Test Engine";
        m_noDatabase = true;
        m_handles.push_back(&stop);
    }

protected:
    bool OnMessage(const qm::ThreadMessage& message) override {
        if (message.message == qm::WM_QUIT) return true;
        server_.OnEngineMessage(message);
        return false;
    }
    bool OnHandleSignalled(int index) override { return index == 0; }

private:
    CWebServer& server_;
};

} // namespace webtest
