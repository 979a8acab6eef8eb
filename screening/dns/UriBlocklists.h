#pragma once
// What the URI blocklist check shares across sessions: the cached rows of
// uriblocklists and the country second-level domains of "App/ccTlds.cfg".
// Each takes its lock for a whole operation, the read included, and hands
// out copies. Then the scan that finds the hosts a message links to.
#include "database/connection/Records.h"
#include "foundation/threads/Lock.h"

#include <set>
#include <string>
#include <vector>

class CSmtpDB;

class CURIBlacklistCache {
public:
    static CURIBlacklistCache& Instance();

    // The rows, read from the database when the cache is not valid. A failed
    // read answers false and leaves the cache invalid, so the next call
    // reads again.
    bool GetHosts(CSmtpDB& db, std::vector<UriBlocklistRecord>& rows);
    // The table changed: the next GetHosts reads it.
    void Invalidate();

private:
    CCriticalSection lock_;
    bool valid_ = false;
    std::vector<UriBlocklistRecord> rows_;
};

class CCountryTLDs {
public:
    static CCountryTLDs& Instance();

    // `path` empty: the installation's App/ccTlds.cfg.
    explicit CCountryTLDs(std::string path = {});

    // Reads the file: one name a line, trimmed; blank lines and lines
    // starting with "#" are skipped. False when it cannot be opened.
    bool Load();
    // Whether the name (compared exactly) is listed; loads the file first
    // when it is not loaded, and a failed load answers false.
    bool Contains(const std::string& name);

private:
    std::string FilePath() const;

    CCriticalSection lock_;
    bool loaded_ = false;
    std::set<std::string> names_;
    std::string path_;
};

// The links of one body text, "http://" or "https://" followed by the host
// part as written (percent escapes and character references decoded),
// appended to `links` in the order they were searched.
void ScanLinkHosts(const std::string& body, std::vector<std::string>& links);

// The host of a link entry without scheme, port and query, lower case and
// without a trailing dot; empty when the link names none ("." first).
std::string LinkHostText(const std::string& link);

// The registered domain of a host name: its last two labels, or three when
// the last two are a country second-level domain (co.uk).
std::string RegisteredDomain(const std::string& host, CCountryTLDs& countries);
