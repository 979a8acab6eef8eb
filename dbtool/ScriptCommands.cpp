// SQL script runner and the report-date shift.
#include "dbtool/DbTool.h"

#include "database/connection/SmtpDB.h"
#include "database/fb/FbDatabase.h"
#include "database/fb/FbException.h"
#include "database/fb/FbStatement.h"
#include "database/fb/FbTimestamp.h"
#include "services/MaintenanceClock.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace dbtool {
namespace {

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Timestamp in ten-thousandths of a second since the day-number origin.
std::int64_t Ticks(const fb::Timestamp& t) {
    return static_cast<std::int64_t>(t.DayNumber()) * 86400 * fb::Timestamp::kTicksPerSecond + t.Ticks();
}

} // namespace

bool RunExecuteCommand(const std::string& dbPath, const std::string& scriptFile) {
    std::unique_ptr<fb::Database> db;
    try {
        db = OpenToolDatabase(dbPath, false);
    } catch (const fb::Exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return false;
    }
    std::ifstream script(scriptFile);
    if (!script) {
        std::fprintf(stderr, "Unable to open specified file!\n");
        return false;
    }
    std::printf("Executing script [%s]\n", scriptFile.c_str());
    std::string line;
    int lineNumber = 0;
    while (std::getline(script, line)) {
        ++lineNumber;
        const std::string statement = Trim(line);
        if (statement.empty() || statement[0] == '#') continue;
        try {
            ExecuteDDL(*db, statement);
        } catch (const fb::Exception& e) {
            // Earlier lines stay committed; nothing after the failing one runs.
            std::printf("\n");
            std::fflush(stdout);
            std::fprintf(stderr, "Error: line %d of %s: %s\n", lineNumber, scriptFile.c_str(), e.what());
            return false;
        }
        std::printf(".");
    }
    if (script.bad()) {
        std::printf("\n");
        std::fprintf(stderr, "Error: reading %s failed after line %d\n", scriptFile.c_str(), lineNumber);
        return false;
    }
    try {
        db->Disconnect();
    } catch (const fb::Exception&) {
        // Every statement is committed already.
    }
    std::printf("\nExecution has completed\n");
    return true;
}

bool RunFixDatesCommand(const std::string& dbPath, const IMaintenanceClock& clock) {
    std::printf("Fixing up dates for reports...\n");
    const qm::SystemTime utc = clock.UtcNow();
    const fb::Timestamp now = fb::Timestamp::FromParts(utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute,
                                                       utc.wSecond, utc.wMilliseconds);
    try {
        auto db = OpenToolDatabase(dbPath, false);
        fb::Transaction tr(*db);
        tr.Start();
        fb::Statement newest(*db, tr);
        newest.Execute("select max(datetime) from messages");
        if (!newest.Fetch() || newest.IsNull(1)) {
            // No messages: there is no distance to move by.
            std::printf("No messages: no dates to fix\n");
            return true;
        }
        const std::int64_t minutes = (Ticks(now) - Ticks(newest.GetTimestamp(1))) /
                                     (60 * static_cast<std::int64_t>(fb::Timestamp::kTicksPerSecond));
        const float days = static_cast<float>(minutes) / 1440.0f;
        char shift[64];
        std::snprintf(shift, sizeof shift, "%f", static_cast<double>(days));
        for (const char* table : {"messages", "bandwidth"}) {
            fb::Statement st(*db, tr);
            st.ExecuteImmediate(std::string("update ") + table + " set datetime = datetime + " + shift);
        }
        tr.Commit();
        db->Disconnect();
    } catch (const fb::Exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return false;
    }
    std::printf("Fixed up dates for reports\n");
    return true;
}

} // namespace dbtool
