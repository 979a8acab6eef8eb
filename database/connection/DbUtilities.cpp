/*
 * Carries out small jobs on a Firebird database: writing and reading settings, storing script
 * rows, importing a key pair and copying a table to another database; it also draws random
 * passwords. The functions that write settings, scripts or copied rows start and commit a
 * transaction of their own, while CopyTable reads on its caller's. One column table drives the
 * select list, the assign list, the reading and the binding of scripts, which keeps their
 * positions in step. Table and column names spliced into the copy statements pass
 * RequireIdentifier first; row values travel as parameters.
 */
#include "database/connection/DbUtilities.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "database/connection/RecordsDb.h"
#include "database/connection/RowFields.h"
#include "database/connection/ScriptRow.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbBlob.h"
#include "database/fb/FbDatabase.h"
#include "database/fb/FbException.h"
#include "database/fb/FbStatement.h"
#include "database/fb/FbTimestamp.h"
#include "foundation/config/Settings.h"
#include "foundation/files/DateTime.h"
#include "platform/AtomicFile.h"

// ---- Random passwords ------------------------------------------------------------

namespace {

// Draws from the cryptographic generator; false when it cannot deliver.
bool RandomBytes(unsigned char* buffer, size_t count) { return RAND_bytes(buffer, static_cast<int>(count)) == 1; }

// A uniformly drawn number below bound (bound at most 256).
bool RandomBelow(unsigned bound, unsigned& value) {
    // Bytes from limit upwards are drawn again, because a bare remainder would favour small
    // values. For bound 10 the limit is 256 - 6 = 250; keeping 250 to 255 would make 0 to 5
    // likelier than 6 to 9. A bound of 0 would divide by zero.
    const unsigned limit = 256 - 256 % bound;
    for (;;) {
        unsigned char byte;
        if (!RandomBytes(&byte, 1)) return false;
        if (byte < limit) {
            value = byte % bound;
            return true;
        }
    }
}

// Packs three bytes into 24 bits and emits them as four 6-bit characters, with "=" for missing
// bytes. The single byte 0x4D gives the indexes 19 and 16, hence "TQ==".
std::string Base64(const unsigned char* data, size_t length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < length; i += 3) {
        unsigned n = unsigned(data[i]) << 16;
        if (i + 1 < length) n |= unsigned(data[i + 1]) << 8;
        if (i + 2 < length) n |= data[i + 2];
        text += alphabet[(n >> 18) & 63];
        text += alphabet[(n >> 12) & 63];
        text += i + 1 < length ? alphabet[(n >> 6) & 63] : '=';
        text += i + 2 < length ? alphabet[n & 63] : '=';
    }
    return text;
}

bool MakePassword(std::string& password) {
    unsigned char bytes[128];
    if (!RandomBytes(bytes, sizeof bytes)) return false;
    // The remainder is 0 to 2, so a first byte of 200 gives 8 + 2 = 10 characters.
    const size_t length = 8 + bytes[0] % 3;
    // The encoding is longer than its input, so cutting it to length also drops any padding: 8
    // bytes encode to 12 characters, of which the first 8 stay.
    std::string text = Base64(bytes, length).substr(0, length);

    const char* digits = "0123456789";
    bool hasDigit = false;
    unsigned pick;
    for (char& c : text) {
        // Symbols of the encoding become digits, so that up to here the text holds letters and
        // digits only.
        if (c == '+' || c == '/' || c == '=') {
            if (!RandomBelow(10, pick)) return false;
            c = digits[pick];
        }
        if (c >= '0' && c <= '9') hasDigit = true;
    }
    unsigned p, q;
    if (!RandomBelow(unsigned(length), p)) return false;
    // q must differ from p, or a digit placed at q would overwrite the symbol placed at p. With at
    // least 8 positions a different one always exists.
    do {
        if (!RandomBelow(unsigned(length), q)) return false;
    } while (q == p);
    if (!RandomBelow(4, pick)) return false;
    text[p] = "!$#%"[pick];
    if (!hasDigit) {
        if (!RandomBelow(10, pick)) return false;
        text[q] = digits[pick];
    }
    password = std::move(text);
    return true;
}

} // namespace

bool GenerateRandomPassword(std::string& password) {
    // No predictable fall-back: without the cryptographic generator there
    // is no password at all.
    password.clear();
    // The text is built aside and handed over only on success, so a failure halfway leaves the
    // caller's string empty.
    std::string made;
    if (!MakePassword(made)) return false;
    password = std::move(made);
    return true;
}

// ---- Timestamps ------------------------------------------------------------------

void TimestampNow(fb::Timestamp& timestamp) { timestamp = fb::Timestamp::NowUtc(); }

void TimestampFromSystemTime(fb::Timestamp& timestamp, const qm::SystemTime& time) {
    timestamp = fb::Timestamp::FromParts(time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                                         time.wMilliseconds);
}

// ---- Settings rows -----------------------------------------------------------------

void PutGlobalSetting(fb::Database& db, std::string_view section, std::string_view name, std::string_view value) {
    fb::Transaction tr(db);
    tr.Start();
    fb::Statement st(db, tr);
    // Looks for the row first to choose between UPDATE and INSERT. The lookup and the write share
    // one transaction and one statement object, which is prepared anew for the second step.
    st.Prepare("SELECT id FROM settings where domainid=? and section=? and name=?");
    st.Set(1, int64_t(0));
    st.Set(2, section);
    st.Set(3, name);
    st.Execute();
    bool exists = st.Fetch();
    if (exists) {
        st.Prepare("UPDATE settings SET val=? WHERE domainid=? and section=? and name=?");
        // Parameters follow the order of the question marks: the value comes first in the UPDATE
        // but last in the INSERT.
        st.Set(1, value);
        st.Set(2, int64_t(0));
        st.Set(3, section);
        st.Set(4, name);
    } else {
        st.Prepare("INSERT into settings (domainid,section,name,val) values (?,?,?,?)");
        st.Set(1, int64_t(0));
        st.Set(2, section);
        st.Set(3, name);
        st.Set(4, value);
    }
    st.Execute();
    tr.Commit();
}

void DeleteGlobalSetting(fb::Database& db, std::string_view section, std::string_view name) {
    fb::Transaction tr(db);
    tr.Start();
    fb::Statement st(db, tr);
    // A setting that does not exist matches no row, and the transaction is committed all the same.
    st.Prepare("DELETE from settings where domainid=? and section=? and name=?");
    st.Set(1, int64_t(0));
    st.Set(2, section);
    st.Set(3, name);
    st.Execute();
    tr.Commit();
}

void ReadSettingsIntoSection(fb::Database& db, CSettings& settings, std::string_view section, int64_t owner) {
    try {
        fb::Transaction tr(db);
        tr.Start();
        fb::Statement st(db, tr);
        st.Prepare("select id, name, val from settings where section=? and domainid=?");
        st.Set(1, section);
        st.Set(2, owner);
        st.Execute();
        while (st.Fetch()) settings.SetString(st.GetString(2), st.GetString(3));
        tr.Commit();
    } catch (const fb::Exception&) {
        // What was read stays; the upgrade goes on with it.
    }
}

// ---- System rules ------------------------------------------------------------------

namespace {

// The order matters: it sets the column positions for reading and the parameter positions for
// update_filter. A column added or moved here must be matched in that procedure and in its list of
// nine placeholders.
const RowField<ScriptRecord> kScriptColumns[] = {
    {"ownerid", &ScriptRecord::ownerId}, {"scope", Coded<&ScriptRecord::scope>()},
    {"editor", &ScriptRecord::editor},   {"reason", Coded<&ScriptRecord::reason>()},
    {"name", &ScriptRecord::name},       {"enabled", &ScriptRecord::enabled, ColumnForm::Integer},
    {"event", &ScriptRecord::event},     {"ordinal", &ScriptRecord::ordinal},
    {"script", &ScriptRecord::script},
};

} // namespace

// id is put in front because it is not part of the column table; ReadScriptRow relies on finding
// it at position 1 and the table's columns from 2 on.
std::string ScriptSelectList() { return "id," + ColumnList<ScriptRecord>(kScriptColumns); }

std::string ScriptAssignList() { return AssignList<ScriptRecord>(kScriptColumns); }

void ReadScriptRow(fb::Statement& st, ScriptRecord& record) {
    record.id = st.GetInt64(1);
    ReadRow<ScriptRecord>(st, kScriptColumns, record, 2);
}

// Fills parameters 1 to 9. A statement that also needs the id has to place it after these.
void BindScriptColumns(fb::Statement& st, const ScriptRecord& record) {
    BindRow<ScriptRecord>(st, kScriptColumns, record, 1);
}

bool WriteSystemScript(fb::Database& db, const ScriptRecord& record) {
    fb::Transaction tr(db);
    tr.Start();
    fb::Statement st(db, tr);
    st.Prepare("execute procedure update_filter(?,?,?,?,?,?,?,?,?)");
    BindScriptColumns(st, record);
    st.Execute();
    tr.Commit();
    return true;
}

// ---- Key files -----------------------------------------------------------------------

namespace {

// Up to its first NUL; empty when it cannot be read.
std::string ReadTextFile(const std::string& path) {
    std::string text;
    if (!qm::ReadWholeFile(path, text)) return {};
    size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

// The file's date in UTC, or today's local date when it cannot be read.
std::string FileDateName(const std::string& path) {
    // The overload with an error code is used so that a missing file leads to the other branch and
    // not to an exception.
    std::tm parts{};
    std::error_code error;
    auto written = std::filesystem::last_write_time(path, error);
    if (!error) {
        std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
        gmtime_r(&t, &parts);
    } else {
        std::time_t now = std::time(nullptr);
        localtime_r(&now, &parts);
    }
    char name[40];
    // tm counts years from 1900 and months from 0: a tm_year of 124 with tm_mon 2 and tm_mday 4
    // becomes "2024/03/04".
    std::snprintf(name, sizeof name, "%04d/%02d/%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    return name;
}

} // namespace

bool ImportSelectorKeyFiles(CSmtpDB& db, const std::string& folder) {
    // The file names are appended directly, so the folder needs its closing slash; anything past
    // 255 characters is cut off.
    std::string base = folder.substr(0, 255);
    std::string privatePath = base + "rsa.private";
    // A missing key file yields today's date here, but that name never reaches a row, since the
    // empty key ends the import below.
    std::string name = FileDateName(privatePath);
    std::string privateKey = ReadTextFile(privatePath);
    std::string publicKey = ReadTextFile(base + "rsa.public");
    if (privateKey.empty() || publicKey.empty()) return false;

    return CommitWhenOpen(
        db,
        [&](fb::Statement& st) {
            st.Prepare("INSERT INTO selectors (domainid, name, publickey, privatekey) values (?,?,?,?)");
            st.Set(1, int64_t(0));
            st.Set(2, name);
            st.Set(3, publicKey);
            st.Set(4, privateKey);
            st.Execute();
            return true;
        },
        DbErrors::Quiet);
}

// ---- Table copy ------------------------------------------------------------------------

namespace {

// Table and column names are spliced into statements: only plain SQL
// identifiers are accepted.
void RequireIdentifier(const std::string& name) {
    // Letters are tested by explicit ASCII ranges, so the answer does not depend on the locale.
    // Quotes, blanks, commas and semicolons are all refused by an exception.
    bool ok = !name.empty() && name.size() <= 63;
    for (char c : name)
        ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$');
    if (!ok) throw fb::LogicException("not a table or column name: " + name);
}

// Firebird pads the names in its system tables with blanks, which would otherwise end up in the
// column list and fail RequireIdentifier.
std::string TrimRight(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

struct ColumnInfo {
    std::string name;
    int type = 0; // RDB$FIELD_TYPE
    // Negative for decimals kept as integers: with scale -2 a stored 1234 means 12.34.
    int scale = 0;
};

// Only types that need their own treatment in CopyTable have a case there; kChar and kVarchar go
// through its default branch as text.
enum FieldType {
    kSmallint = 7,
    kInteger = 8,
    kFloat = 10,
    kDate = 12,
    kTime = 13,
    kChar = 14,
    kBigint = 16,
    kDouble = 27,
    kTimestamp = 35,
    kVarchar = 37,
    kBlob = 261,
};

// A blob id is valid only in its own database, so the content is copied in pieces of up to 8192
// bytes into a new blob, whose id is then bound to the insert. That blob belongs to the same
// transaction as the row that will refer to it.
void CopyBlob(fb::Database& source, fb::Transaction& sourceTr, const fb::BlobId& id, fb::Database& destination,
              fb::Transaction& destinationTr, fb::Statement& insert, int param) {
    fb::Blob in(source, sourceTr);
    in.Open(id);
    fb::Blob out(destination, destinationTr);
    out.Create();
    char chunk[8192];
    for (size_t got; (got = in.Read(chunk, sizeof chunk)) > 0;) out.Write(std::string_view(chunk, got));
    in.Close();
    out.Close();
    insert.Set(param, out.Id());
}

} // namespace

void CopyTable(fb::Database& source, fb::Database& destination, const std::string& table,
               fb::Transaction& sourceTransaction) {
    RequireIdentifier(table);
    std::vector<ColumnInfo> columns;
    {
        fb::Statement meta(source, sourceTransaction);
        meta.Prepare(
            "SELECT RF.RDB$FIELD_NAME, F.RDB$FIELD_TYPE, F.RDB$FIELD_SCALE FROM RDB$RELATION_FIELDS RF "
            "JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
            "WHERE RF.RDB$RELATION_NAME = ? ORDER BY RF.RDB$FIELD_POSITION");
        // The comparison with the system table is exact, so the name must be in the case in which
        // Firebird stores it.
        meta.Set(1, table);
        meta.Execute();
        while (meta.Fetch()) {
            ColumnInfo column{TrimRight(meta.GetString(1)), meta.GetInt16(2), meta.GetInt16(3)};
            RequireIdentifier(column.name);
            columns.push_back(std::move(column));
        }
    }
    // An unknown table has no columns listed and ends here without an error, before anything is
    // started on the destination.
    if (columns.empty()) return;

    std::string columnList, placeholders;
    // Builds both lists in step: for ID and NAME they become "ID,NAME" and "?,?".
    for (const auto& column : columns) {
        columnList += (columnList.empty() ? "" : ",") + column.name;
        placeholders += placeholders.empty() ? "?" : ",?";
    }

    fb::Statement select(source, sourceTransaction);
    // The order by id is what makes the last id seen the largest one; the table must therefore
    // have an id column.
    select.Prepare("select " + columnList + " from " + table + " order by id");

    fb::Transaction destinationTr(destination);
    destinationTr.Start();
    fb::Statement insert(destination, destinationTr);
    insert.Prepare("insert into " + table + " (" + columnList + ") values (" + placeholders + ")");

    int64_t lastId = 0;
    select.Execute();
    while (select.Fetch()) {
        // Statement positions count from 1, the vector from 0. The select and the insert share one
        // column list, so i means the same column in both.
        for (int i = 1; i <= static_cast<int>(columns.size()); ++i) {
            const ColumnInfo& column = columns[i - 1];
            // NULL is handled before the type switch, so it stays NULL and is not turned into 0 or
            // an empty text.
            if (select.IsNull(i)) {
                insert.SetNull(i);
                continue;
            }
            switch (column.type) {
                case kBlob:
                    CopyBlob(source, sourceTransaction, select.GetBlobId(i), destination, destinationTr, insert, i);
                    break;
                case kDate:
                case kTime:
                case kTimestamp:
                    insert.Set(i, select.GetTimestamp(i));
                    break;
                case kSmallint:
                    // Scaled integers go through a double so that the decimal value is passed on
                    // and not the raw integer.
                    if (column.scale < 0)
                        insert.Set(i, select.GetDouble(i));
                    else
                        insert.Set(i, select.GetInt16(i));
                    break;
                case kInteger:
                    if (column.scale < 0)
                        insert.Set(i, select.GetDouble(i));
                    else
                        insert.Set(i, select.GetInt32(i));
                    break;
                case kBigint:
                    if (column.scale < 0) {
                        insert.Set(i, select.GetDouble(i));
                    } else {
                        int64_t value = select.GetInt64(i);
                        insert.Set(i, value);
                        // Only a whole-number BIGINT in the first column counts as the id. For ids
                        // 3, 5 and 9 this ends at 9.
                        if (i == 1) lastId = value;
                    }
                    break;
                case kFloat:
                case kDouble:
                    insert.Set(i, select.GetDouble(i));
                    break;
                default:
                    insert.Set(i, select.GetString(i));
                    break;
            }
        }
        insert.Execute();
    }

    // An empty table, or one whose first column is of another type, leaves lastId at 0 and the
    // generator untouched. The insert statement is reused here, so this must come after the last
    // row.
    if (lastId > 0) SetGenerator(table, lastId, insert);
    destinationTr.Commit();
}

void SetGenerator(const std::string& table, int64_t value, fb::Statement& statement) {
    // Checked again because this function can also be called directly, and a generator name cannot
    // be sent as a parameter.
    RequireIdentifier(table);
    statement.Prepare("SET GENERATOR GEN_" + table + " TO " + std::to_string(value));
    statement.Execute();
}
