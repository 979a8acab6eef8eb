#pragma once
// Shared pieces of the directory data functions: one short transaction with
// a statement on it, the stored form of passwords with the column's limit,
// and single setting values read straight from the settings rows.
#include "database/Records.h"
#include "database/SmtpDB.h"
#include "database/fb/FbDatabase.h"
#include "database/fb/FbStatement.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A transaction of the connection's own with one statement on it; rolled
// back unless committed.
class DbCall {
public:
    explicit DbCall(CSmtpDB& db);
    fb::Statement& St() { return st_; }
    fb::Transaction& Tr() { return tr_; }
    void Commit() { tr_.Commit(); }

private:
    static fb::Database& Checked(CSmtpDB& db);
    fb::Transaction tr_;
    fb::Statement st_;
};

// Width of every password column.
inline constexpr std::size_t kStoredPasswordWidth = 32;

// The stored form of a password. A password whose stored form does not fit
// its column is refused rather than cut: false, with the reason as the
// connection's last error and in the System log.
bool EncodeStoredPassword(CSmtpDB& db, std::string_view plain, std::string& stored);
std::string DecodeStoredPassword(const std::string& stored);

// A domain's own value of a setting, else the global one (domain 0).
bool ReadSettingValue(CSmtpDB& db, int64_t domainId, const char* section, const char* name, std::string& value);
bool ReadSettingBool(CSmtpDB& db, int64_t domainId, const char* section, const char* name, bool defaultValue);
int ReadSettingInt(CSmtpDB& db, int64_t domainId, const char* section, const char* name, int defaultValue);

// Domains (id and name) that a query with one id parameter selects, such as
// the domains linked to a user, an administrator, a mail server or a source.
bool ReadLinkedDomains(CSmtpDB& db, const char* sql, int64_t id, std::vector<DomainRecord>& list);
