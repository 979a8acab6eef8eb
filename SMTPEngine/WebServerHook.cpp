/*
 * Owns the web server in one static pointer; setting another destroys the former, ending earlier
 * GetWebServer pointers.
 */
#include "SMTPEngine/WebServerHook.h"

namespace {
std::unique_ptr<IWebServer>& Registered() {
    static std::unique_ptr<IWebServer> server;
    return server;
}
} // namespace

void SetWebServer(std::unique_ptr<IWebServer> server) { Registered() = std::move(server); }

IWebServer* GetWebServer() { return Registered().get(); }
