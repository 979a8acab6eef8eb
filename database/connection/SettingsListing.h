#pragma once
// Every row of table settings at once, in the order the configuration
// overview lists them: by section (case-insensitively), then by domain name
// with the global rows first, then by domain id.
#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;

struct StoredSettingRow {
    int64_t id = 0;
    std::string section;
    std::string name;
    std::string value;
    int64_t domainId = 0;
};

// Appends the rows to `rows`. A database error is reported on the
// connection and answers false; the rows read before it stay.
bool ReadEverySettingRow(CSmtpDB& db, std::vector<StoredSettingRow>& rows);
