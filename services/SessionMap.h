#pragma once
// CSessionMap: the program's table of web log-ons, one per program, held in
// its Services. A browser session is one log-on of one browser, named by the
// 16-letter id of the session cookie; a user session holds the rights of a
// logged-on user and is shared by all of that user's browser sessions. The
// table survives restarts through "app/sessions.xml", which exists only
// while the program is down.
#include "screening/verify/LogonBackoff.h"
#include "services/PasswordMailLimit.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CSmtpDB;
class CSessionLog;
struct Services;

struct BrowserSession {
    std::string id;
    int64_t userId = 0;
    std::string email;
    int64_t lastRequest = 0; // milliseconds since 1970
    std::string ip;
    std::string userAgent;
    std::string language;
    std::string lastPage;
    std::string reportData; // never saved to the file
    std::string token;      // the CSRF token of this log-on
};

struct UserSession {
    std::string email;
    int64_t createTime = 0; // milliseconds since 1970
    int refCount = 0;       // browser sessions beyond the first
    bool isAdmin = false;
    bool isGlobalAdmin = false;
    bool isExternalAdmin = false;
    bool changed = false;
    bool invalid = false;
    int64_t userId = 0;
    int64_t domainId = 0;

    // Fills the rights and address from the database; a missing or disabled
    // user, or a database failure, makes the session invalid.
    void Load(CSmtpDB& db);
};

class CSessionMap {
public:
    using Clock = std::function<int64_t()>; // milliseconds since 1970

    static constexpr size_t kIdLength = 16;

    CSessionMap() = default;
    CSessionMap(const CSessionMap&) = delete;
    CSessionMap& operator=(const CSessionMap&) = delete;

    // The program's table: the one its Services hold.
    static CSessionMap& Instance(const Services& program);

    // A new id of 16 capital letters; empty when the random source failed.
    static std::string NewSessionId();
    // A new CSRF token (hex); empty when the random source failed.
    static std::string NewToken();
    // Only 16 capital letters are an id.
    static bool IsSessionId(const std::string& id);
    // The Set-Cookie value that names a browser session.
    static std::string SessionCookie(const std::string& id, bool tls);

    void Create(const std::string& id, UserSession user, BrowserSession browser, CSessionLog* log = nullptr);
    // 0 found, -1 no browser session, -2 no user session for its user.
    int Lookup(const std::string& id, UserSession& user, BrowserSession& browser);
    // True when the user session went with it.
    bool Remove(const std::string& id);
    void RemoveAll();
    // After a database restore: every browser session ends, also those the
    // sessions file keeps for the program's next start.
    void EndAllSessions();
    // The e-mail addresses of the users whose last browser session expired.
    void ExpireSessions(std::vector<std::string>& expired);
    void MarkUserChanged(int64_t userId);
    // After a password change: every browser session of the user ends but
    // `keep` (the one that made the change; empty: none stays).
    void EndUserSessions(int64_t userId, const std::string& keep = {});
    void RefreshUser(UserSession& copy, CSmtpDB& db);
    void RefreshAllUsers(CSmtpDB& db);
    void SetLastPage(const std::string& id, const std::string& url);
    void SetReportData(const std::string& id, const std::string& text);

    // Writes the sessions file (mode 0600); lines go to the log.
    void SaveSessions(const std::string& path, CSessionLog& log);
    // Reads and deletes the sessions file; sessions already present stay.
    void LoadSessions(const std::string& path, CSessionLog& log);
    static std::string DefaultPath();

    // Whether a browser session of that id exists (its idle time untouched).
    bool IsLive(const std::string& id);
    size_t BrowserCount();
    size_t UserCount();
    bool FindUser(int64_t userId, UserSession& out);

    // The log-on page's password mail for that account, on the table's
    // clock: true, and noted, when none went in the limit's interval.
    bool TakePasswordMail(int64_t userId) { return passwordMails_.TryTake(userId, Now()); }
    // The failed log-ons of every path, on the table's clock.
    CLogonBackoff& LogonBackoff() { return logonBackoff_; }

    // For tests: the clock and an empty table.
    void SetClock(Clock clock);
    void ClearForTest();

private:
    int64_t Now();
    bool ReleaseUser(int64_t userId); // user lock held

    std::recursive_mutex browserLock_;
    std::recursive_mutex userLock_;
    std::map<std::string, BrowserSession> browsers_;
    std::map<int64_t, UserSession> users_;
    std::mutex clockLock_;
    Clock clock_;
    CPasswordMailLimit passwordMails_;
    CLogonBackoff logonBackoff_{[this] { return Now(); }};
};
