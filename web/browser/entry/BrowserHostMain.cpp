// The browser tests' host: the real Quillmere engine and web listener, run
// from a scratch installation root, with a fresh database holding the test
// accounts and the site's pages registered.
//
// usage: QuillmereBrowserHost HTTP_PORT SMTP_PORT
// The program lies in <root>/App; the configuration file is QUILLMERE_CONFIG.
// Prints one line "READY {json}" with the fixture's ids when the engine is
// up; SIGTERM stops it.
#include "SMTPEngine/service/ServiceHost.h"
#include "SMTPEngine/entry/ProgramRoot.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/MailServers.h"
#include "database/directory/Users.h"
#include "database/fb/FbStatement.h"
#include "database/messages/Messages.h"
#include "foundation/config/EngineServices.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/files/Utils.h"
#include "foundation/log/LogSettings.h"
#include "foundation/log/LogWriter.h"
#include "platform/ProcessPaths.h"
#include "screening/LayerWiring.h"
#include "services/Authenticate.h"
#include "services/PageRegistry.h"
#include "services/URLDecoder.h"
#include "services/XMLDataClass.h"
#include "webpages/PageTable.h"

#include <libxml/parser.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A state-changing page for the cross-site tests: a POST stores its form
// field "value" as the global setting BrowserTest/Saved.
class SaveStandIn : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request) { return new SaveStandIn(request); }
    int HandleRequest(PageDescriptor&) override {
        std::string value;
        if (m_request.IsPost() && m_request.GetFormString("value", value, true) && m_request.Database()) {
            CSettingsMap saved(m_request.Database(), 0);
            saved.Load("BrowserTest", 0, false);
            saved.SetString("Saved", value);
            saved.Save(false);
        }
        return 0;
    }
};

// A list page for the shared pieces: 120 rows paged by the caller's
// ItemsPerPage, and the section BrowserTest as a settings form whose posted
// records it saves.
class SampleListStandIn : public CPagedList {
public:
    using CPagedList::CPagedList;
    static CXMLDataClass* CreateInstance(CISAPIData& request) { return new SampleListStandIn(request); }
    int HandleRequest(PageDescriptor&) override {
        CXmlDocument& doc = m_request.Document();
        CSettingsMap section(m_request.Database(), 0);
        section.Load("BrowserTest", 0, false);
        if (m_request.IsPostXml()) {
            section.ApplyForm(m_request.SettingRecords());
            section.Save(false);
            return 0;
        }
        constexpr int64_t kRows = 120;
        SetTotal(kRows);
        const int64_t first = (m_currentPage - 1) * m_itemsPerPage + 1;
        for (int64_t n = first; n <= kRows && n < first + m_itemsPerPage; ++n) {
            doc.AddElement("Item");
            doc.SetAttribute("id", std::to_string(n).c_str());
            doc.EnterElement();
            doc.AddElement("Name", "item " + std::to_string(n));
            doc.LeaveElement();
        }
        AddPagingInfo();
        if (section.GetString("Greeting").empty()) section.SetString("Greeting", "hello");
        section.MergeChanges();
        section.WriteXml(doc, "BrowserTest", 0);
        return 0;
    }
};

// The page table's rows and who each is for, as the fixture's member "pages".
std::string PageTableJson() {
    size_t count = 0;
    const PageTableRow* rows = PageTableRows(count);
    std::string json = "\"pages\":{";
    for (size_t i = 0; i < count; ++i) {
        json += std::string(i ? "," : "") + "\"" + rows[i].name + "\":{\"access\":\"" +
                PageAccessName(rows[i].access) + "\",\"xslt\":" + (rows[i].kind == kPageXslt ? "true" : "false") +
                ",\"class\":\"" + (rows[i].pageClass ? rows[i].pageClass : "") + "\"}";
    }
    return json + "}";
}

// The program's table and the test-only pages.
void RegisterSitePages(PageRegistry& pages) {
    RegisterAllPages(pages);
    PageDescriptor page;
    page.kind = kPageXslt;
    page.templateName = "blank.xsl";
    page.factory = &SaveStandIn::CreateInstance;
    RegisterPage(pages, "save", page);
    page.templateName = "sample_list.xsl";
    page.factory = &SampleListStandIn::CreateInstance;
    RegisterPage(pages, "sample_list", page);
}

void SetGlobal(CSmtpDB& db, const std::string& section, const std::string& name, const std::string& value) {
    CSettingsMap map(&db, 0);
    map.Load(section, 0, false);
    map.SetString(name, value);
    map.Save(false);
}

int64_t AddUser(CSmtpDB& db, const std::string& mailbox, int64_t domainId, const std::string& password) {
    UserRecord user;
    user.Mailbox = mailbox;
    user.Password = password;
    int64_t id = 0;
    if (!WriteUser(db, id, user, domainId)) return 0;
    return id;
}

// The message pages' fixture (QM_TEST_MESSAGES names a folder of mail
// files): more accounts around one message of each kind, stored as the
// router stores them. The file's prefix says whose it is: "q-" quarantined
// for amy@alpha.test, "v-" held in the administrative quarantine for her,
// "o-" quarantined for bob@beta.test, "l-" sent by amy to bob. Answers the
// fixture's JSON members, empty when it cannot be written.
std::string WriteMessageFixture(CSmtpDB& db, const std::string& folder, int64_t alpha, int64_t beta, int64_t bob) {
    DomainRecord gamma;
    gamma.Name = "gamma.test";
    if (!WriteDomain(db, gamma, 0)) return {};
    const int64_t amy = AddUser(db, "amy", alpha, "Amy-pass-1");
    const int64_t cleo = AddUser(db, "cleo", beta, "Cleo-pass-1");
    const int64_t gus = AddUser(db, "gus", gamma.id, "Gus-pass-1");
    const int64_t otto = AddUser(db, "otto", beta, "Otto-pass-1");
    if (!amy || !cleo || !gus || !otto) return {};
    WriteUserAdminDomains(db, cleo, {beta});
    WriteUserAdminDomains(db, gus, {gamma.id});
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".eml") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string ids;
    for (const auto& file : files) {
        const std::string stem = file.stem().string();
        MessageRecord m;
        m.state = 6;
        m.quarant = MessageQuarant::User;
        m.fromuser = "eve";
        m.fromdomain = "evil.example";
        m.touserid = amy;
        m.todomainid = alpha;
        m.rcptto = "amy@alpha.test";
        if (stem.rfind("v-", 0) == 0) {
            m.quarant = MessageQuarant::Admin;
            m.reason = MessageReason::Virus;
            m.virusname = "Eicar-Test";
        } else if (stem.rfind("o-", 0) == 0 || stem.rfind("l-", 0) == 0) {
            m.touserid = bob;
            m.todomainid = beta;
            m.rcptto = "bob@beta.test";
            if (stem[0] == 'l') {
                m.state = 3;
                m.quarant = MessageQuarant::None;
                m.fromuserid = amy;
                m.fromdomainid = alpha;
                m.fromuser = "amy";
                m.fromdomain = "alpha.test";
            }
        }
        m.mailfrom = m.fromuser + "@" + m.fromdomain;
        m.subject = stem;
        m.destination = "L:" + std::to_string(m.todomainid);
        m.datetime = fb::Timestamp::FromUnixTime(std::time(nullptr) - 3600);
        m.filesize = static_cast<int64_t>(std::filesystem::file_size(file));
        // The router's copy: the stored body keeps the file.
        const std::string copy =
            (std::filesystem::temp_directory_path() / ("qm-fixture-" + std::to_string(getpid()) + "-" + stem)).string();
        std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
        m.messageFile = copy;
        if (!WriteMessage(m, db, true, false)) return {};
        ids += std::string(ids.empty() ? "" : ",") + "\"" + stem + "\":\"" + std::to_string(m.id) + "\"";
    }
    auto account = [](const char* role, const std::string& name, const char* password, int64_t id) {
        return std::string(",\"") + role + "\":{\"user\":\"" + name + "\",\"password\":\"" + password +
               "\",\"id\":\"" + std::to_string(id) + "\"}";
    };
    return ",\"messages\":{" + ids + "},\"gamma\":\"" + std::to_string(gamma.id) + "\"" +
           account("amy", "amy@alpha.test", "Amy-pass-1", amy) + account("cleo", "cleo@beta.test", "Cleo-pass-1", cleo) +
           account("gus", "gus@gamma.test", "Gus-pass-1", gus) + account("otto", "otto@beta.test", "Otto-pass-1", otto);
}

// The fixture: two domains, a global administrator, a domain administrator
// of alpha, a plain user of beta and an external administrator of alpha;
// with QM_TEST_NO_DOMAINS no domain and an external global administrator.
std::string WriteFixture(CSmtpDB& db, int httpPort, int smtpPort) {
    SetGlobal(db, "HTTP", "HttpIn", std::to_string(httpPort));
    const char* httpsPort = std::getenv("QM_TEST_HTTPS_PORT");
    SetGlobal(db, "HTTP", "HttpsIn", httpsPort ? httpsPort : "0");
    SetGlobal(db, "HTTP", "HttpIPs", "127.0.0.1");
    SetGlobal(db, "Domain", "SmtpIn", std::to_string(smtpPort));
    SetGlobal(db, "Domain", "SmtpInSSL", "0");
    SetGlobal(db, "Domain", "SmtpInAuth", "0");
    SetGlobal(db, "Domain", "SmtpIPs", "127.0.0.1");
    SetGlobal(db, "Domain", "HTTPThreadPool", "4");
    if (std::getenv("QM_TEST_NO_DOMAINS")) {
        // No domain at all, not even the one a new database holds: the one
        // administrator is an external global one.
        ExecuteSQL("delete from domains", db);
        const int64_t admin = AddUser(db, "admin", 0, "Admin-pass-1");
        if (!admin) return {};
        WriteUserAdminDomains(db, admin, {0});
        WriteExternalAdminEmailAddr(db, admin, "admin@outside.test");
        return "{\"domains\":{},\"global\":{\"user\":\"admin@outside.test\",\"password\":\"Admin-pass-1\",\"id\":\"" +
               std::to_string(admin) + "\"}}";
    }
    DomainRecord alpha, beta;
    alpha.Name = "alpha.test";
    beta.Name = "beta.test";
    if (!WriteDomain(db, alpha, 0) || !WriteDomain(db, beta, 0)) return {};
    const int64_t root = AddUser(db, "root", alpha.id, "Root-pass-1");
    const int64_t dom = AddUser(db, "dom", alpha.id, "Dom-pass-1");
    const int64_t bob = AddUser(db, "bob", beta.id, "Bob-pass-1");
    const int64_t ext = AddUser(db, "ext", 0, "Ext-pass-1");
    if (!root || !dom || !bob || !ext) return {};
    WriteUserAdminDomains(db, root, {0});
    WriteUserAdminDomains(db, dom, {alpha.id});
    WriteUserAdminDomains(db, ext, {alpha.id});
    WriteExternalAdminEmailAddr(db, ext, "ext@partner.test");
    SetGlobal(db, "Domain", "DefaultDomainID", std::to_string(alpha.id));
    // A full name that must stay text wherever it is shown.
    UserRecord named;
    if (ReadUser(db, named, dom)) {
        named.RealName = "Dom \"Q\" <script>alert(1)</script> ]]> x\r\ny";
        int64_t id = dom;
        if (!WriteUser(db, id, named, alpha.id)) return {};
    }
    if (const char* port = std::getenv("QM_TEST_MAIL_PORT")) {
        MailServerRecord server;
        server.Name = server.Server = "127.0.0.1";
        server.smtpport = int16_t(std::atoi(port));
        int64_t id = 0;
        if (!WriteMailServer(db, server, id) || !AddDomainForMailServer(db, alpha.id, id)) return {};
    }
    if (std::getenv("QM_TEST_LOW_DISK")) {
        // More than any disk here has free: the first tick stops the listener.
        SetGlobal(db, "Disk", "AutoShutdownThreshold", "2147483647");
        SetGlobal(db, "Disk", "SendLowDiskWarning", "NO");
    }
    std::string messages;
    if (const char* folder = std::getenv("QM_TEST_MESSAGES")) {
        messages = WriteMessageFixture(db, folder, alpha.id, beta.id, bob);
        if (messages.empty()) return {};
    }
    auto account = [](const char* role, const char* name, const char* password, int64_t id) {
        return std::string("\"") + role + "\":{\"user\":\"" + name + "\",\"password\":\"" + password + "\",\"id\":\"" +
               std::to_string(id) + "\"}";
    };
    return "{\"domains\":{\"alpha\":\"" + std::to_string(alpha.id) + "\",\"beta\":\"" + std::to_string(beta.id) +
           "\"}," + account("global", "root@alpha.test", "Root-pass-1", root) + "," +
           account("domainAdmin", "dom@alpha.test", "Dom-pass-1", dom) + "," +
           account("user", "bob@beta.test", "Bob-pass-1", bob) + "," +
           account("external", "ext@partner.test", "Ext-pass-1", ext) + messages + "}";
}

// The root the folder settings of the database lie below: the folder that
// holds its Templates folder ("/" at the end), empty when it names none.
std::string FolderRootOf(CSmtpDB& db) {
    CSettingsMap directories(&db, 0);
    directories.Load("Directories", 0, false);
    const std::string templates = directories.GetString("Templates");
    const std::string folder = "Templates/";
    if (templates.size() <= folder.size() || templates.compare(templates.size() - folder.size(), folder.size(), folder))
        return {};
    return templates.substr(0, templates.size() - folder.size());
}

// Moves the folder settings that lie below `from` below this host's root.
bool MoveFolderSettings(CSmtpDB& db, const std::string& from) {
    try {
        fb::Transaction tr(*db.Handle());
        tr.Start();
        fb::Statement select(*db.Handle(), tr);
        select.Execute("select id, val from settings where domainid = 0 and section = 'Directories'");
        std::vector<std::pair<int64_t, std::string>> moved;
        while (select.Fetch()) {
            const std::string value = select.IsNull(2) ? std::string() : select.GetString(2);
            if (value.rfind(from, 0) == 0) moved.emplace_back(select.GetInt64(1), InstallRoot() + value.substr(from.size()));
        }
        fb::Statement update(*db.Handle(), tr);
        update.Prepare("update settings set val = ? where id = ?");
        for (const auto& [id, value] : moved) {
            update.Set(1, value);
            update.Set(2, id);
            update.Execute();
        }
        tr.Commit();
        return true;
    } catch (const fb::Exception& e) {
        db.SetLastError(e.what());
        return false;
    }
}

// A new database costs hundreds of DDL commits. The hosts of a test run
// share it: the first one keeps a closed copy as QM_TEST_DB_TEMPLATE, which
// the harness copies in for the others; their folder settings then lie
// below the first host's root and move below their own.
bool OpenHostDatabase(CSmtpDB& db) {
    if (!OpenDatabase(db)) return false;
    const char* kept = std::getenv("QM_TEST_DB_TEMPLATE");
    if (!kept || !*kept) return true;
    const std::string from = FolderRootOf(db);
    if (!from.empty() && from != InstallRoot()) return MoveFolderSettings(db, from);
    if (std::filesystem::exists(kept)) return true;
    // A copy of an open database may miss pages.
    CloseDatabase(db);
    std::error_code failed;
    const std::string building = std::string(kept) + "." + std::to_string(getpid()) + ".building";
    if (std::filesystem::copy_file(GetDatabasePath(), building, failed)) std::filesystem::rename(building, kept, failed);
    std::filesystem::remove(building, failed);
    return OpenDatabase(db);
}

// Stands in for systemd's notification socket: READY=1 from the engine
// becomes the READY line on stdout.
class ReadyRelay {
public:
    explicit ReadyRelay(std::string fixture) : fixture_(std::move(fixture)) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const std::string name = "qm-browser-host-" + std::to_string(getpid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        bind(fd_, reinterpret_cast<sockaddr*>(&address), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
        setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
        std::thread([this] { Relay(); }).detach();
    }

private:
    void Relay() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = recv(fd_, buffer, sizeof buffer - 1, 0);
            if (got < 0) return;
            buffer[got] = 0;
            if (std::strstr(buffer, "READY=1")) {
                std::printf("READY %s\n", fixture_.c_str());
                std::fflush(stdout);
            }
        }
    }
    int fd_ = -1;
    std::string fixture_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HTTP_PORT SMTP_PORT\n", argv[0]);
        return 2;
    }
    // Before any thread parses XML: libxml2 makes its process-wide state on
    // first use.
    xmlInitParser();
    SetInstallRoot(InstallRootOf(qm::ExecutablePath()));
    SetLogProgramBanner(ProgramBanner());
    // The tests wait for System-log lines on stderr.
    SetSystemLogEcho(true);
    WireLayersUpToScreening();
    std::string fixture;
    {
        CSmtpDB db;
        if (!OpenHostDatabase(db)) {
            std::fprintf(stderr, "cannot open the database: %s\n", db.LastError().c_str());
            return 1;
        }
        fixture = WriteFixture(db, std::atoi(argv[1]), std::atoi(argv[2]));
        CloseDatabase(db);
    }
    if (fixture.empty()) {
        std::fprintf(stderr, "cannot write the fixture\n");
        return 1;
    }
    fixture.insert(fixture.size() - 1, "," + PageTableJson());
    // The host renders no system messages unless a test asks for them
    // (QM_TEST_SYSTEM_MAIL): the failure notices of the message tests'
    // released mail to made-up senders would show in their listings.
    ProgramRoot root(&RegisterSitePages, std::getenv("QM_TEST_SYSTEM_MAIL") ? &RenderThroughXslt : nullptr);
    static ReadyRelay relay(fixture);
    return QuillmereMain({}, root.Get());
}

// The Firebird client library keeps process-wide caches that it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfbclient.so\n"; }
