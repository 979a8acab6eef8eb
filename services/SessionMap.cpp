/*
 * Keeps the logged-on browsers and the users behind them in two linked tables, and carries them
 * over a restart in an XML file. A browser row names its user by id, and a user row counts its
 * browsers beyond the first. Create fills both tables, Lookup reads both for a request, and
 * removal, expiry and refresh keep them in step. Where both locks are held at once, userLock_ is
 * taken before browserLock_; another order could deadlock. Create and Lookup take them one after
 * the other instead.
 */
#include "services/SessionMap.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/Records.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/fb/FbException.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/text/TextFunctions.h"
#include "foundation/xml/XmlDocument.h"
#include "platform/UniqueFd.h"
#include "services/Services.h"
#include "services/WebLog.h"

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kFileVersion = "1.0.0";
// 100-nanosecond units between 1601 and 1970, the file's time base.
constexpr int64_t kEpochDelta100ns = 116444736000000000LL;

// One millisecond is 10000 units, so 0 (1970) becomes 116444736000000000 and FromFileTime turns
// that back into 0.
int64_t ToFileTime(int64_t ms) { return ms * 10000 + kEpochDelta100ns; }
int64_t FromFileTime(int64_t ft) { return (ft - kEpochDelta100ns) / 10000; }

std::string Int(int64_t v) { return std::to_string(v); }
} // namespace

// The program's sessions pointer must be set before the first call, since it is dereferenced as it
// is.
CSessionMap& CSessionMap::Instance(const Services& program) { return *program.sessions; }

std::string CSessionMap::DefaultPath() { return qm::WithTrailingSlash(InstallRoot()) + "App/sessions.xml"; }

std::string CSessionMap::NewSessionId() {
    uint16_t numbers[kIdLength];
    // When no random bytes can be had the id is empty, which IsSessionId rejects, so Create stores
    // nothing for it.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(numbers), sizeof numbers) != 1) return {};
    std::string id(kIdLength, 'A');
    // Two random bytes for each letter keep the letters nearly even: of 65536 values, A to P get
    // 2521 each and the others 2520. With a single byte the split would be 10 to 9.
    for (size_t i = 0; i < kIdLength; ++i) id[i] = static_cast<char>('A' + numbers[i] % 26);
    return id;
}

std::string CSessionMap::NewToken() {
    unsigned char bytes[16];
    // An empty token means failure; otherwise the 16 bytes give 32 hex digits.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return LowerHex(bytes, sizeof bytes);
}

bool CSessionMap::IsSessionId(const std::string& id) {
    if (id.size() != kIdLength) return false;
    for (char c : id)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

void CSessionMap::SetClock(Clock clock) {
    std::lock_guard<std::mutex> guard(clockLock_);
    clock_ = std::move(clock);
}

int64_t CSessionMap::Now() {
    {
        std::lock_guard<std::mutex> guard(clockLock_);
        // The clock runs with clockLock_ held, so it must not call Now or SetClock itself: the
        // mutex is not recursive.
        if (clock_) return clock_();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void CSessionMap::ClearForTest() {
    // Both locks are held, so no other thread sees one table emptied and the other still full.
    std::lock_guard<std::recursive_mutex> users(userLock_);
    std::lock_guard<std::recursive_mutex> browsers(browserLock_);
    browsers_.clear();
    users_.clear();
    passwordMails_.Clear();
    logonBackoff_.Clear();
}

// Adds a browser, or replaces the row of an id already in use, then counts it on its user. A
// malformed or empty id is ignored. If the user already has a row, that row stays and the passed
// user's other fields are not copied into it.
void CSessionMap::Create(const std::string& id, UserSession user, BrowserSession browser, CSessionLog* log) {
    if (!IsSessionId(id)) return;
    browser.lastRequest = Now();
    browser.id = id;
    bool isNew = false;
    bool changedUser = false;
    int64_t oldUser = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(browserLock_);
        auto found = browsers_.find(id);
        if (found == browsers_.end()) {
            browsers_.emplace(id, browser);
            isNew = true;
        } else {
            // The same browser has logged on as somebody else: the old user loses one browser and
            // the new one gains it.
            if (found->second.userId != user.userId) {
                oldUser = found->second.userId;
                changedUser = true;
            }
            found->second = browser;
        }
    }
    std::lock_guard<std::recursive_mutex> guard(userLock_);
    auto found = users_.find(user.userId);
    if (found == users_.end()) {
        user.createTime = browser.lastRequest;
        // The count leaves out the first browser: one browser is 0, three are 2. ReleaseUser
        // relies on this.
        user.refCount = 0;
        users_.emplace(user.userId, user);
        if (log) WriteText(*log, 1, 1146, user.email.c_str());
    } else if (isNew || changedUser) {
        // A repeated log-on of the same user under the same id adds no browser, so it is not
        // counted again.
        ++found->second.refCount;
        if (log) WriteText(*log, 1, 1296, user.email.c_str());
    }
    // ReleaseUser takes no lock of its own; userLock_ is still held here.
    if (changedUser) ReleaseUser(oldUser);
}

// Returns 0 with both copies filled, -1 for a malformed or unknown id, and -2 when the browser's
// user has no row; in that last case browser is already filled.
int CSessionMap::Lookup(const std::string& id, UserSession& user, BrowserSession& browser) {
    if (!IsSessionId(id)) return -1;
    {
        std::lock_guard<std::recursive_mutex> guard(browserLock_);
        auto found = browsers_.find(id);
        if (found == browsers_.end()) return -1;
        // This is what keeps a session from expiring: each lookup moves its last request forward.
        found->second.lastRequest = Now();
        browser = found->second;
    }
    std::lock_guard<std::recursive_mutex> guard(userLock_);
    auto found = users_.find(browser.userId);
    if (found == users_.end()) return -2;
    user = found->second;
    return 0;
}

// Takes one browser off the user; the caller holds userLock_. True only when that was the last one
// and the row went: with a count of 1 the first call lowers it to 0 and the second erases the row.
bool CSessionMap::ReleaseUser(int64_t userId) {
    auto found = users_.find(userId);
    if (found == users_.end()) return false;
    if (found->second.refCount > 0) {
        --found->second.refCount;
        return false;
    }
    users_.erase(found);
    return true;
}

// True means that the user's last session ended. False covers both an unknown id and a user who
// still has other browsers.
bool CSessionMap::Remove(const std::string& id) {
    std::lock_guard<std::recursive_mutex> users(userLock_);
    std::lock_guard<std::recursive_mutex> browsers(browserLock_);
    auto found = browsers_.find(id);
    if (found == browsers_.end()) return false;
    const int64_t userId = found->second.userId;
    browsers_.erase(found);
    return ReleaseUser(userId);
}

void CSessionMap::RemoveAll() {
    std::lock_guard<std::recursive_mutex> users(userLock_);
    std::lock_guard<std::recursive_mutex> browsers(browserLock_);
    // Released once for each browser, a user with three of them (count 2) goes at the third call.
    for (const auto& [id, browser] : browsers_) ReleaseUser(browser.userId);
    browsers_.clear();
}

void CSessionMap::EndAllSessions() {
    // The file is deleted after the tables are emptied, so that a later load from this path cannot
    // bring the sessions back.
    RemoveAll();
    ::unlink(DefaultPath().c_str());
}

void CSessionMap::ExpireSessions(std::vector<std::string>& expired) {
    CGlobalSettingsMap& http = GlobalSettings("HTTP");
    // An empty value counts as missing.
    const int minutes = http.GetString("SessionTimeout").empty() ? 15 : http.GetInt("SessionTimeout", 15);
    // A timeout of 0 or less switches expiry off, just as the setting EnableSessionTimeout does.
    if (minutes <= 0 || !http.GetBool("EnableSessionTimeout", true)) return;
    // With 15 minutes the cut-off lies 900000 ms back; a session last used exactly then still
    // stays.
    const int64_t cutOff = Now() - int64_t(minutes) * 60000;
    std::lock_guard<std::recursive_mutex> users(userLock_);
    std::lock_guard<std::recursive_mutex> browsers(browserLock_);
    for (auto it = browsers_.begin(); it != browsers_.end();) {
        if (it->second.lastRequest < cutOff) {
            // An address is reported only when the user's last browser expires, so it appears once
            // however many browsers he had.
            if (ReleaseUser(it->second.userId)) expired.push_back(it->second.email);
            it = browsers_.erase(it);
        } else {
            ++it;
        }
    }
}

// Only sets the flag, without reading the database; a successful UserSession::Load clears it.
void CSessionMap::MarkUserChanged(int64_t userId) {
    std::lock_guard<std::recursive_mutex> guard(userLock_);
    if (auto found = users_.find(userId); found != users_.end()) found->second.changed = true;
}

// Ends the user's sessions except the one named by keep. With three browsers and one kept, the
// count falls from 2 to 0 and the user's row stays; if keep matches none of them, the row goes
// too.
void CSessionMap::EndUserSessions(int64_t userId, const std::string& keep) {
    std::lock_guard<std::recursive_mutex> users(userLock_);
    std::lock_guard<std::recursive_mutex> browsers(browserLock_);
    for (auto it = browsers_.begin(); it != browsers_.end();) {
        if (it->second.userId == userId && it->first != keep) {
            ReleaseUser(userId);
            it = browsers_.erase(it);
        } else {
            ++it;
        }
    }
}

void CSessionMap::RefreshUser(UserSession& copy, CSmtpDB& db) {
    // Read before this method takes userLock_, so that a single refresh does not hold up other
    // requests while the database answers.
    copy.Load(db);
    std::lock_guard<std::recursive_mutex> users(userLock_);
    auto found = users_.find(copy.userId);
    // The user may have logged off during the read; his row is not put back.
    if (found == users_.end()) return;
    if (copy.invalid) {
        const std::string email = found->second.email;
        users_.erase(found);
        std::lock_guard<std::recursive_mutex> browsers(browserLock_);
        // By user id as well: a disabled user's cookies must all go, even
        // when his address was not known yet.
        for (auto it = browsers_.begin(); it != browsers_.end();) {
            if (it->second.userId == copy.userId || (!copy.email.empty() && it->second.email == copy.email))
                it = browsers_.erase(it);
            else
                ++it;
        }
        return;
    }
    // The count and the creation time come from the live row, since the copy may be older than the
    // latest log-on or log-off.
    copy.refCount = found->second.refCount;
    copy.createTime = found->second.createTime;
    found->second = copy;
}

// Holds userLock_ for the whole pass, database reads included, so no user can be added meanwhile.
// RefreshUser takes the lock again, which works because it is recursive.
void CSessionMap::RefreshAllUsers(CSmtpDB& db) {
    std::lock_guard<std::recursive_mutex> users(userLock_);
    for (auto it = users_.begin(); it != users_.end();) {
        UserSession copy = it->second;
        const size_t before = users_.size();
        RefreshUser(copy, db);
        // A smaller table means the row under the iterator was erased, so the walk starts over.
        // Users already done are read again, but each restart follows a removal, so the loop ends.
        if (users_.size() != before)
            it = users_.begin();
        else
            ++it;
    }
}

void CSessionMap::SetLastPage(const std::string& id, const std::string& url) {
    std::lock_guard<std::recursive_mutex> guard(browserLock_);
    // An id that is no longer live is ignored, so a late call cannot create a half-filled row.
    if (auto found = browsers_.find(id); found != browsers_.end()) found->second.lastPage = url;
}

void CSessionMap::SetReportData(const std::string& id, const std::string& text) {
    std::lock_guard<std::recursive_mutex> guard(browserLock_);
    if (auto found = browsers_.find(id); found != browsers_.end()) found->second.reportData = text;
}

bool CSessionMap::IsLive(const std::string& id) {
    std::lock_guard<std::recursive_mutex> guard(browserLock_);
    // Unlike Lookup this leaves the last request time alone, so asking does not prolong a session.
    return browsers_.count(id) != 0;
}

size_t CSessionMap::BrowserCount() {
    std::lock_guard<std::recursive_mutex> guard(browserLock_);
    return browsers_.size();
}

size_t CSessionMap::UserCount() {
    std::lock_guard<std::recursive_mutex> guard(userLock_);
    return users_.size();
}

bool CSessionMap::FindUser(int64_t userId, UserSession& out) {
    std::lock_guard<std::recursive_mutex> guard(userLock_);
    auto found = users_.find(userId);
    if (found == users_.end()) return false;
    // The caller gets a copy; changing it does not touch the table.
    out = found->second;
    return true;
}

// Writes both tables as XML and leaves them unchanged in memory. The report data of a browser is
// not saved, and the last page becomes the element's text.
void CSessionMap::SaveSessions(const std::string& path, CSessionLog& log) {
    WriteText(log, 1, 1394);
    CXmlDocument doc;
    doc.SetDocument("<root></root>");
    doc.FindElement("root");
    doc.EnterElement();
    {
        std::lock_guard<std::recursive_mutex> guard(browserLock_);
        for (const auto& [id, b] : browsers_) {
            doc.AddElement("BrowserSession", b.lastPage);
            const int64_t ft = ToFileTime(b.lastRequest);
            doc.SetAttribute("ID", id);
            // 64 bits: ids above 2^31 must come back as they were.
            doc.SetAttribute("UserID", Int(b.userId));
            doc.SetAttribute("Email", b.email);
            // The time is split into two signed 32-bit halves. For 1970 they are 27111902 and
            // -717324288; LoadSessions must read them back as unsigned to join them.
            doc.SetAttribute("LastRequestHigh", Int(int32_t(uint64_t(ft) >> 32)));
            doc.SetAttribute("LastRequestLow", Int(int32_t(uint32_t(ft))));
            doc.SetAttribute("IP", b.ip);
            doc.SetAttribute("UserAgent", b.userAgent);
            doc.SetAttribute("Language", b.language);
            doc.SetAttribute("Token", b.token);
        }
    }
    {
        std::lock_guard<std::recursive_mutex> guard(userLock_);
        for (const auto& [userId, u] : users_) {
            doc.AddElement("UserSession");
            const int64_t ft = ToFileTime(u.createTime);
            doc.SetAttribute("Email", u.email);
            doc.SetAttribute("IsAdmin", u.isAdmin ? "1" : "0");
            doc.SetAttribute("IsGlobalAdmin", u.isGlobalAdmin ? "1" : "0");
            doc.SetAttribute("CreateTimeHigh", Int(int32_t(uint64_t(ft) >> 32)));
            doc.SetAttribute("CreateTimeLow", Int(int32_t(uint32_t(ft))));
            doc.SetAttribute("RefCount", Int(u.refCount));
            doc.SetAttribute("UserID", Int(u.userId));
            doc.SetAttribute("DomainID", Int(u.domainId));
        }
    }
    doc.AddElement("Version", kFileVersion);
    // The file holds live session ids: only the service account may read it.
    const std::string& text = doc.GetDocumentText();
    ::unlink(path.c_str());
    // Mode 0600 applies only to a newly created file, hence the unlink before. O_EXCL makes the
    // open fail if the path has come into being again in between.
    qm::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600));
    bool ok = bool(fd);
    if (ok) {
        size_t done = 0;
        while (ok && done < text.size()) {
            // A write may take only part of the text, so the loop goes on from what was done. An
            // interrupted call is repeated; a result of 0 counts as failure, which keeps the loop
            // from running forever.
            const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += size_t(n);
        }
        // Closing the file may change errno, and the log line below needs the value from the
        // write.
        const int error = errno;
        fd.reset();
        errno = error;
    }
    if (!ok) WriteText(log, 4, 1524, errno);
}

// Reads the saved sessions into the tables and deletes the file. A file that cannot be read or
// parsed is logged and left in place; one of another version is deleted unread.
void CSessionMap::LoadSessions(const std::string& path, CSessionLog& log) {
    CXmlDocument doc;
    if (!doc.ReadFile(path) || !doc.IsWellFormed()) {
        WriteText(log, 1, 1512, errno);
        return;
    }
    WriteText(log, 1, 1315);
    bool versionOk = false;
    doc.FindElement("root");
    doc.EnterElement();
    // SaveSessions writes the version last, so it is looked up by name before any session is read,
    // and the cursor is reset afterwards.
    if (doc.FindElement("Version")) versionOk = std::string(doc.GetText().c_str()) == kFileVersion;
    if (!versionOk) {
        WriteText(log, 1, 1344);
        ::unlink(path.c_str());
        return;
    }
    auto attr = [&](const char* name) { return std::string(doc.GetAttribute(doc.GetCurrent(), name).c_str()); };
    auto num = [&](const char* name) { return std::strtoll(attr(name).c_str(), nullptr, 10); };
    auto fileTime = [&](const char* high, const char* low) {
        // The inner casts to 32 bits drop the sign extension: -717324288 becomes 3577643008 again
        // before the halves are joined.
        return FromFileTime(int64_t((uint64_t(uint32_t(num(high))) << 32) | uint32_t(num(low))));
    };
    std::vector<BrowserSession> browsers;
    std::vector<UserSession> users;
    doc.Parse(); // the cursor back to the top
    doc.FindElement("root");
    doc.EnterElement();
    while (doc.FindElement()) {
        const std::string tag = doc.GetTagNameAt(doc.GetCurrent()).c_str();
        if (tag == "BrowserSession") {
            BrowserSession b;
            b.id = attr("ID");
            b.userId = num("UserID");
            b.email = attr("Email");
            b.lastRequest = fileTime("LastRequestHigh", "LastRequestLow");
            b.ip = attr("IP");
            b.userAgent = attr("UserAgent");
            b.language = attr("Language");
            b.token = attr("Token");
            b.lastPage = doc.GetText().c_str();
            // A row with a malformed id is dropped, as Create would ignore it.
            if (IsSessionId(b.id)) browsers.push_back(b);
        } else if (tag == "UserSession") {
            UserSession u;
            u.email = attr("Email");
            u.isAdmin = attr("IsAdmin") == "1";
            u.isGlobalAdmin = attr("IsGlobalAdmin") == "1";
            u.createTime = fileTime("CreateTimeHigh", "CreateTimeLow");
            u.refCount = int(num("RefCount"));
            u.userId = num("UserID");
            u.domainId = num("DomainID");
            // Rights come from the database at the next request, not from the file.
            u.changed = true;
            users.push_back(u);
        }
    }
    {
        std::lock_guard<std::recursive_mutex> guard(browserLock_);
        // emplace does not overwrite, so a session already live under the same id wins over the
        // one from the file.
        for (auto& b : browsers) browsers_.emplace(b.id, b);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(userLock_);
        for (auto& u : users) users_.emplace(u.userId, u);
    }
    // Once taken over, the file must go, or a later load could revive sessions that have ended
    // since.
    if (::unlink(path.c_str()) == 0)
        WriteText(log, 1, 1210);
    else
        WriteText(log, 4, 1509, errno);
}

// Rebuilds the user's rights, domain and address from the database by userId. A missing or
// disabled user, one without domain or admin rights, or a failed read ends as invalid, on which
// RefreshUser removes all his sessions.
void UserSession::Load(CSmtpDB& db) {
    try {
        UserRecord user;
        if (!ReadUser(db, user, userId) || !user.isenabled) {
            invalid = true;
            return;
        }
        isGlobalAdmin = IsGlobalAdmin(db, userId);
        std::vector<DomainRecord> adminDomains;
        ReadAdminDomains(db, userId, adminDomains);
        // A global administrator counts as administrator even when he has no domain of his own to
        // administer.
        isAdmin = isGlobalAdmin || !adminDomains.empty();
        domainId = 0;
        std::vector<DomainRecord> domains;
        ReadUserDomains(db, userId, domains);
        if (domains.empty()) {
            // Only an administrator may exist without a domain; his domainId stays 0 and he is
            // marked external.
            if (!isAdmin) {
                invalid = true;
                return;
            }
            isExternalAdmin = true;
            std::string address;
            // When no address is found the previous one is kept.
            if (ReadExternalAdminEmail(db, userId, address)) email = address;
        } else {
            // A user of several domains is placed in the first one returned, and his address is
            // built from its name.
            domainId = domains.front().id;
            isExternalAdmin = false;
            DomainRecord domain;
            if (!ReadDomain(db, domain, domainId)) {
                invalid = true;
                return;
            }
            email = user.Mailbox + "@" + domain.Name;
        }
        invalid = false;
        // Cleared only after everything was read; the early returns leave the flag as it was.
        changed = false;
    } catch (const fb::Exception&) {
        // A database failure logs the user off everywhere.
        invalid = true;
    }
}

// HttpOnly hides the id from page scripts, and SameSite=Strict keeps browsers from sending it with
// requests that come from other sites. No expiry is given, so the cookie lasts for the browser
// session.
std::string CSessionMap::SessionCookie(const std::string& id, bool tls) {
    std::string cookie = "Quillmere=" + id + "; Path=/; HttpOnly; SameSite=Strict";
    // Added only under TLS, because a browser would not send a Secure cookie back over plain HTTP.
    if (tls) cookie += "; Secure";
    return cookie;
}
