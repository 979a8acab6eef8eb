#pragma once
// The web server as the benchmarks run it: on a loopback port over a
// Templates folder, four workers, no database, every client allowed, and a
// closer thread that deletes finished connections. Stopped when destroyed.
#include "database/connection/GlobalSettings.h"
#include "foundation/files/MimeLookup.h"
#include "platform/Event.h"
#include "web/HTTPListenThread.h"
#include "web/WebServer.h"
#include "web/tests/WebEngineThread.h"

#include <memory>
#include <string>
#include <vector>

class BenchWebServer {
public:
    // `dynamic` serves the dynamic requests (none: static files only).
    BenchWebServer(const std::string& templates, int port, CHTTPThread::DynamicHandler dynamic = {}) {
        GlobalSettings("Directories").SetString("Templates", templates);
        GlobalSettings("HTTP").SetString("HttpIn", std::to_string(port));
        GlobalSettings("HTTP").SetString("HttpsIn", "");
        GlobalSettings("HTTP").SetString("HttpIPs", "127.0.0.1");
        GlobalSettings("Domain").SetInt("HTTPThreadPool", 4);
        for (const char* section : {"Directories", "HTTP", "Domain"}) GlobalSettings(section).MergeChanges();
        CMimeLookup::Instance().Load(std::string(QM_SOURCE_DIR) + "/app/mimetypes.cfg");
        CWebServer::Options options;
        options.noDatabase = true;
        options.allowedRows = [](CThread&, std::vector<ListEntryRecord>&) { return true; };
        options.dynamic = std::move(dynamic);
        server_ = std::make_unique<CWebServer>(options);
        closer_ = std::make_unique<webtest::WebEngineThread>(*server_, stop_);
        closer_->Start();
        server_->Start(shutdown_, closer_->ThreadId());
    }
    ~BenchWebServer() {
        shutdown_.Set();
        server_->Stop();
        stop_.Set();
        closer_->ThreadHandle()->Wait(qm::kInfinite);
    }
    // False when the listener could not open its port (one in use).
    bool Listening() const { return server_->Listener() && !server_->Listener()->ListeningOn().empty(); }
    BenchWebServer(const BenchWebServer&) = delete;
    BenchWebServer& operator=(const BenchWebServer&) = delete;

private:
    qm::Event shutdown_{qm::EventReset::Manual, false};
    qm::Event stop_{qm::EventReset::Manual, false};
    std::unique_ptr<CWebServer> server_;
    std::unique_ptr<webtest::WebEngineThread> closer_;
};
