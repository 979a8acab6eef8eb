/*
 * Builds a CWebServer on the loopback address from a HostSettings and runs it through Start, Stop
 * and Restart. The constructor prepares folders, environment and global settings and only then
 * makes the server and the engine thread; neither runs before Start. The configuration variable,
 * the temporary folder and the global settings belong to the whole process, so hosts are meant to
 * live one after another, not side by side. A dynamic request goes to the handler in the settings,
 * by default EchoHandler, whose text a test can compare line by line.
 */
#pragma once
// The web test host: the web server with its listener, workers and
// connections as the engine runs them, on a scratch Templates folder, with
// test settings, a test "engine thread" that deletes closed connections and
// an echo handler for dynamic paths that shows what the request decoding made.
#include "database/connection/GlobalSettings.h"
#include "foundation/config/EngineServices.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/files/MimeLookup.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/threads/Thread.h"
#include "foundation/tls/tests/SSLSocketTestSupport.h"
#include "platform/Event.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/URLDecoder.h"
#include "testsupport/TestSupport.h"
#include "web/HTTPListenThread.h"
#include "web/HTTPThread.h"
#include "web/WebServer.h"
#include "web/tests/WebEngineThread.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace webtest {

// What CISAPIData decoded, one "store name=value" line each.
inline std::string EchoDecoded(CISAPIData& data) {
    // Query and cookie records still point at raw text and are decoded here, while form values are
    // fetched through GetFormString and XML fields are stored ready to print. A list shows only
    // its number of items: one with 5 and 7 prints 2.
    std::string out = "view=" + data.View() + "\n";
    for (const auto& [name, record] : data.QueryStore())
        out += "query " + name + "=" + CURLDecoder::DecodeValue(record.value, record.length, true) + "\n";
    for (const auto& [name, record] : data.FormStore()) {
        std::string value;
        data.GetFormString(name.c_str(), value, true);
        out += "form " + name + "=" + value;
        if (record.hasFile) out += " file=" + record.fileName + " type=" + record.contentType;
        out += "\n";
    }
    for (const auto& [name, record] : data.CookieStore())
        out += "cookie " + name + "=" + CURLDecoder::DecodeValue(record.value, record.length, true) + "\n";
    for (const auto& [name, value] : data.XmlFields()) out += "xml " + name + "=" + value + "\n";
    for (const auto& [name, items] : data.XmlLists()) out += "list " + name + "=" + std::to_string(items.size()) + "\n";
    return out;
}

inline std::string EchoHandler(CHTTPThread*, HttpRequest& request, HttpResponse& response, CSessionLog& log,
                               CFilemap& body) {
    // One object per worker thread, used again for each request it serves. Init must therefore
    // come first, to replace the results and the pointers of the request before.
    thread_local CISAPIData data;
    data.Init(&response, &log, &body, &request, nullptr);
    std::string text = EchoDecoded(data);
    UploadedFile upload;
    // Stored names are in upper case, so this matches a field sent as upload. A field of that name
    // without a file prints a result of -1.
    if (data.FormStore().count("UPLOAD")) {
        int result = data.SaveUploadedFile("UPLOAD", upload);
        text += "upload=" + std::to_string(result) + " size=" + std::to_string(upload.size) +
                " path=" + upload.tempPath + "\n";
    }
    SetField(response.contentType, "text/plain");
    response.contentLength = text.size();
    return text;
}

struct HostSettings {
    std::string httpIn = "0"; // "0": a free port chosen by the host
    std::string httpsIn = "";
    std::string httpIPs = "127.0.0.1";
    int pool = 3;
    int requestTimeout = 30;
    std::vector<ListEntryRecord> allowed;
    // The server's dynamic pages, body cap and page table.
    CHTTPThread::DynamicHandler dynamic = EchoHandler;
    CHTTPSocket::BodyCapHook bodyCap;
    PageTableFiller pageTable = nullptr;
    uint32_t workerStopGraceMs = CWebServer::kWorkerStopGraceMs;
    // The parts the pages reach; by default the host's own, with a page
    // table of its own.
    Services* services = nullptr;
};

class WebTestHost {
public:
    explicit WebTestHost(HostSettings settings = {}) : root_("qmweb"), config_("qmwebcfg") {
        namespace fs = std::filesystem;
        templates_ = root_.Str() + "/Templates";
        fs::create_directories(templates_);
        // The language texts are read from the Templates folder.
        fs::copy_file(std::string(QM_SOURCE_DIR) + "/Templates/Languages.ini", templates_ + "/Languages.ini");
        CLanguageStrings::SetFilePlaces(templates_, root_.Str());
        fs::create_directories(root_.Str() + "/Temp");
        configPath_ = config_.Str() + "/quillmere.conf";
        // Copied into a string before setenv, which may invalidate the pointer that getenv
        // returned. The variable is then changed ahead of the first GlobalSettings call, so that a
        // lookup from there on finds the scratch path.
        const char* old = std::getenv("QUILLMERE_CONFIG");
        if (old) oldConfig_ = old;
        setenv("QUILLMERE_CONFIG", configPath_.c_str(), 1);
        GlobalSettings("Directories").SetString("Templates", templates_ + "/");
        GlobalSettings("Directories").SetString("Temp", root_.Str() + "/Temp/");
        qm::SetTempFolder(root_.Str() + "/Temp/");
        // The port is chosen here rather than at the bind, so that Port and Url are right even
        // before Start.
        if (settings.httpIn == "0") settings.httpIn = std::to_string(qmtest::UnusedLoopbackPort());
        httpPort_ = std::atoi(settings.httpIn.c_str());
        CGlobalSettingsMap& http = GlobalSettings("HTTP");
        http.SetString("HttpIn", settings.httpIn);
        http.SetString("HttpsIn", settings.httpsIn);
        http.SetString("HttpIPs", settings.httpIPs);
        http.SetInt("RequestTimeout", settings.requestTimeout);
        GlobalSettings("Domain").SetInt("HTTPThreadPool", settings.pool);
        for (const char* section : {"Directories", "HTTP", "Domain"}) GlobalSettings(section).MergeChanges();
        // A local static, so the table is loaded for the first host of the process and later hosts
        // share it.
        static bool mimeLoaded = CMimeLookup::Instance().Load(std::string(QM_SOURCE_DIR) + "/app/mimetypes.cfg");
        (void)mimeLoaded;
        ownServices_.pages = &pages_;
        CWebServer::Options options;
        options.services = settings.services ? settings.services : &ownServices_;
        options.dynamic = settings.dynamic;
        options.bodyCap = settings.bodyCap;
        options.pageTable = settings.pageTable;
        options.workerStopGraceMs = settings.workerStopGraceMs;
        options.noDatabase = true;
        // Supplies the rows that would otherwise need a database. They are captured by copy
        // because the settings parameter is gone once the constructor returns.
        options.allowedRows = [rows = settings.allowed](CThread&, std::vector<ListEntryRecord>& out) {
            out = rows;
            return true;
        };
        server_ = std::make_unique<CWebServer>(options);
        engine_ = std::make_unique<WebEngineThread>(*server_, engineStop_);
    }
    // The environment is put back only after the server has been stopped, so the variable does not
    // change while it is still serving.
    ~WebTestHost() {
        Stop();
        if (oldConfig_.empty())
            unsetenv("QUILLMERE_CONFIG");
        else
            setenv("QUILLMERE_CONFIG", oldConfig_.c_str(), 1);
    }

    // The engine thread goes first, because the server is given its thread id to send messages to.
    void Start() {
        engine_->Start();
        server_->Start(shutdown_, engine_->ThreadId());
        started_ = true;
    }
    // The engine thread must outlast the server's stop, since it handles the messages about closed
    // connections that the server sends meanwhile. Only then is it told to end and waited for. A
    // second call, such as the destructor's after a test's own, does nothing.
    void Stop() {
        if (!started_) return;
        started_ = false;
        shutdown_.Set();
        server_->Stop();
        engineStop_.Set();
        engine_->ThreadHandle()->Wait(qm::kInfinite);
    }

    // Stops the web server and starts it again, as a re-initialisation of
    // the engine does.
    void Restart() {
        // The event is manual-reset and stays set, so it has to be cleared between the two calls
        // or the new run would find its shutdown already signalled. The engine thread runs on
        // throughout and keeps its id.
        shutdown_.Set();
        server_->Stop();
        shutdown_.Reset();
        server_->Start(shutdown_, engine_->ThreadId());
    }

    // Writes a file below Templates.
    std::string Write(const std::string& name, const std::string& content) {
        std::filesystem::path path = std::filesystem::path(templates_) / name;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the content is in the file
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    CWebServer& Server() { return *server_; }
    // Goes through the server's options, so it also reaches the table of a Services object given
    // in the settings.
    PageRegistry& Pages() { return *server_->GetOptions().services->pages; }
    int Port() const { return httpPort_; }
    std::string Url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
    }
    const std::string& Templates() const { return templates_; }
    std::string Root() const { return root_.Str(); }

private:
    qmtest::TempDir root_;
    qmtest::TempDir config_;
    std::string templates_;
    std::string configPath_;
    std::string oldConfig_;
    int httpPort_ = 0;
    PageRegistry pages_;
    Services ownServices_;
    qm::Event shutdown_{qm::EventReset::Manual, false};
    qm::Event engineStop_{qm::EventReset::Manual, false};
    // Declared before engine_ and so destroyed after it, because the engine thread holds a
    // reference to the server. Both go before the events and folders above.
    std::unique_ptr<CWebServer> server_;
    std::unique_ptr<WebEngineThread> engine_;
    bool started_ = false;
};

} // namespace webtest
