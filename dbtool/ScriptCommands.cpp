// SQL script runner and the report-date shift.
#include "dbtool/DbTool.h"

#include "database/connection/SmtpDB.h"
#include "database/fb/FbDatabase.h"
#include "database/fb/FbException.h"
#include "database/fb/FbTimestamp.h"
#include "database/messages/TrafficStatistics.h"
#include "services/MaintenanceClock.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace dbtool {
namespace {

// Blank text has to be caught before the substr, because a start of npos would make substr throw.
// For "  a b \r\n" the first kept character is at 2 and the last at 4, so 4 - 2 + 1 = 3 characters
// remain: "a b".
std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

// Runs the script one line at a time, so a statement has to fit on one line. The database is
// opened first; if that fails, the script file is not touched.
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
        // Skipped lines count too, so the number in an error message is the line's number in the
        // file.
        ++lineNumber;
        const std::string statement = Trim(line);
        // The trim above has already removed leading blanks and the \r of a Windows line end, so
        // an indented # still marks a comment.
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
    // The loop ends in the same way at the end of the file and at a read error; bad() tells the
    // two apart.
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
        if (!ShiftReportDates(*db, now)) {
            // No messages: there is no distance to move by.
            std::printf("No messages: no dates to fix\n");
            return true;
        }
        // This disconnect is inside the try, so its failure makes the command fail, whereas the
        // script runner ignores one.
        db->Disconnect();
    } catch (const fb::Exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return false;
    }
    std::printf("Fixed up dates for reports\n");
    return true;
}

} // namespace dbtool
