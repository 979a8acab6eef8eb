#pragma once
// Data functions of the settings rows (tables settings and usersettings) and
// of the per-domain style files (table customdomainstyles). Database errors
// are reported with ReportDBException; the functions then answer false, 0 or
// the entries read so far.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config/Settings.h"

class CSmtpDB;

// Reads every global settings row (domain 0) into the map. False on a
// database error; rows read before it stay.
bool LoadGlobalSettings(CSmtpDB& db, SettingsSectionMap& sections);

// A section of an owner (0 = global). With includeGlobal (or for owner 0)
// every global name the map does not hold yet is added; a domain's own row
// wins. Answers the number of entries in the map.
size_t ReadSectionSettings(std::string_view section, SettingValueMap& map, CSmtpDB& db, int64_t owner,
                           bool includeGlobal);
// A user's section; with fallBack completed from the user's domain and the
// global rows (those entries carry ids of table settings).
size_t ReadUserSectionSettings(std::string_view section, SettingValueMap& map, CSmtpDB& db, int64_t userId,
                               bool fallBack);
// The new row's id; 0 on error.
int64_t InsertSetting(CSmtpDB& db, int64_t owner, std::string_view section, std::string_view name,
                      std::string_view value);
bool UpdateSetting(CSmtpDB& db, int64_t rowId, std::string_view value);
// The new row's id; 0 on error.
int64_t InsertUserSetting(CSmtpDB& db, int64_t userId, std::string_view section, std::string_view name,
                          std::string_view value);

// A domain with a style file (listed once per file).
struct StyledDomain {
    int64_t id = 0;
    std::string name;
};

bool ReadStyledDomains(CSmtpDB& db, std::vector<StyledDomain>& domains);
bool HasDomainStyle(CSmtpDB& db, int64_t domainId);
bool DeleteDomainStyles(CSmtpDB& db, int64_t domainId);
// Replaces the domain's file of that type.
bool WriteDomainStyle(CSmtpDB& db, int64_t domainId, int32_t fileType, std::string_view contentType,
                      std::string_view fileBytes);
// The domain's file of that type, else domain 0's.
bool ReadDomainStyle(CSmtpDB& db, int64_t domainId, int32_t fileType, std::string& contentType, std::string& fileBytes);
