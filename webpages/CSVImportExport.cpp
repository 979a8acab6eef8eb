/*
 * Writes domains, users or one white or black list as CSV text, and reads such files back into the
 * database. Import drives the reading: the first line with text may be a header, which ParseHeader
 * turns into the column map, and the other lines go to the handler of the import kind, which asks
 * ColumnAt what each field means. The file path, import kind and list defaults must be set before
 * Import runs. Handlers add to the shared counts, which WriteCounts puts into the page's document
 * at the end.
 */
#include "webpages/CSVImportExport.h"

#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/screendata/Lists.h"
#include "foundation/text/Charset.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/text/PasswordScrambler.h"
#include "screening/rules/RulesMgr.h"
#include "services/Services.h"
#include "webpages/CsvFields.h"

#include <strings.h>

#include <array>
#include <cctype>
#include <fstream>
#include <vector>

namespace {

constexpr const char* kSource = "CSVImportExport";
constexpr int kUnknownKindText = 1299;

// Headers are matched without regard to case, but the map stores the spelling used here, and the
// line handlers compare against it exactly. A name changed here has to be changed there too. The
// order has no meaning.
constexpr std::array<const char*, 12> kColumnNames = {"Domain",  "MaxUsers", "Email", "MailBox", "FullName", "Password",
                                                      "Enabled", "Comments", "Type",  "User",    "Value",    "IP"};

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 127 can be where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Join(const std::vector<std::string>& fields, const char* separator) {
    std::string line;
    // The separator goes between fields, so an empty field still holds its column.
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += separator;
        line += QuoteCsvField(fields[i]);
    }
    return line + "\r\n";
}

// In each pair of list types the even number is white and the odd one black. Types 0 to 5 are
// global, 10 to 15 belong to a domain, and 20 and 21 to a user; the IP lists are the last pair of
// the first two groups.
bool IsIpList(int listType) { return listType == 4 || listType == 5 || listType == 14 || listType == 15; }
bool IsDomainList(int listType) { return listType >= 10 && listType <= 15; }
bool IsUserList(int listType) { return listType == 20 || listType == 21; }

// The list type of a "type" parameter: Addresses, Hosts or IPs from the
// first of the three (0, 10), white or black; -1 for another name.
int ListTypeOf(const std::string& name, int addresses, bool white) {
    // For example "IPs" with 10 and black gives 10 + 4 + 1 = 15, and "Hosts" with 0 and white
    // gives 0 + 2 + 0 = 2.
    int offset = -1;
    if (name == "Addresses") offset = 0;
    if (name == "Hosts") offset = 2;
    if (name == "IPs") offset = 4;
    return offset < 0 ? -1 : addresses + offset + (white ? 0 : 1);
}

// A decimal number, 0 for text that is none.
int64_t Number(const std::string& text) { return CURLDecoder::ReadNumber(text); }

} // namespace

void CCSVImportExport::SetImportFile(CStr path) { m_importFile = std::move(path); }

void CCSVImportExport::Export(int kind, int64_t domainId, std::string& out) {
    switch (kind) {
        case kImportDomains:
            ExportDomains(out);
            break;
        case kImportUsers:
            ExportUsers(domainId, out);
            break;
        case kImportLists:
            ExportList(out);
            break;
        default: {
            const CStr message(GetLanguageText(kUnknownKindText));
            throw CExceptObj(&message, "", kSource, __LINE__, true, 0, 0);
        }
    }
}

void CCSVImportExport::ExportDomains(std::string& out) {
    // Written before the database is looked at, so a caller without one still gets a file with its
    // header.
    out += "\"Domain\", \"MaxUsers\"\r\n";
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    std::vector<DomainRecord> domains;
    ReadDomainsWithUserCount(*db, domains);
    for (const DomainRecord& domain : domains) {
        out += QuoteCsvField(domain.Name);
        // A domain with no limit gets a row of one field. Read back, such a row leaves maxusers at
        // the record's default.
        if (domain.maxusers > 0) out += ", " + std::to_string(domain.maxusers);
        out += "\r\n";
    }
}

void CCSVImportExport::ExportUsers(int64_t domainId, std::string& out) {
    out += "\"Email\", \"MailBox\", \"Domain\", \"FullName\", \"Password\", \"Enabled\"\r\n";
    CSmtpDB* db = m_request.Database();
    std::vector<UserRecord> users;
    if (!db || !GetUserList(*db, domainId, users)) return;
    for (const UserRecord& user : users) {
        // An account beyond the caller's rights is not his to read.
        if (!MayAccessAccount(user.id)) continue;
        std::string password;
        qm::DecodePassword(password, user.Password);
        out += Join({user.Mailbox + "@" + user.DomainName, user.Mailbox, user.DomainName, user.RealName, password,
                     user.isenabled ? "1" : "0"},
                    ", ");
    }
}

void CCSVImportExport::ExportList(std::string& out) {
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    // These values stay when a parameter is absent. The user starts at -1 so that "not given"
    // differs from every id from 0 up, while domain 0 means no domain.
    int64_t userId = -1, domainId = 0;
    bool white = false;
    std::string type;
    m_request.GetInt64("user", userId, true);
    m_request.GetInt64("domain", domainId, true);
    m_request.GetBool("whitelist", white, true);
    m_request.GetString("type", type, true);

    const bool userGiven = userId >= 0;
    UserRecord user;
    int64_t userDomainId = 0;
    if (userGiven && ReadUser(*db, user, userId)) {
        std::vector<DomainRecord> domains;
        // A user can have several domains; the first one stands for him in the columns below.
        if (ReadUserDomains(*db, userId, domains) && !domains.empty()) userDomainId = domains.front().id;
    }
    std::string domainName;
    if (domainId >= 0 || userGiven) {
        DomainRecord domain;
        // The domain in the query wins over the user's own. With domain 0 and a user whose first
        // domain is 3, the name of domain 3 is shown.
        const int64_t shown = domainId > 0 ? domainId : userDomainId;
        if (shown > 0 && ReadDomain(*db, domain, shown)) domainName = domain.Name;
    }
    std::string userAddress;
    // Without a user row the mailbox is empty, and the "User" column stays empty too.
    if (userGiven && !user.Mailbox.empty()) {
        std::string userDomain;
        if (userDomainId > 0) ::GetDomainName(*db, userDomainId, userDomain);
        userAddress = user.Mailbox + "@" + userDomain;
    }

    const UserSession& caller = m_request.User();
    int listType = -1;
    int64_t owner = 0;
    // The first branch that fits decides both the type and whose list is read, so a domain the
    // caller administers goes before a user named in the same query. Domain 3 with "Hosts" and
    // black reads type 13 of owner 3.
    if (domainId > 0 && caller.isAdmin && IsAdminOfDomain(domainId)) {
        listType = ListTypeOf(type, 10, white);
        owner = domainId;
    } else if (userGiven && MayAccessAccount(userId)) {
        listType = white ? 20 : 21;
        owner = userId;
    } else if (caller.isGlobalAdmin) {
        listType = ListTypeOf(type, 0, white);
        owner = domainId;
    } else {
        return; // nothing at all, not even the header
    }
    out += "\"Domain\", \"User\", \"IP\", \"Value\", \"Type\", \"Comments\"\r\n";
    std::vector<ListEntryRecord> entries;
    // An unknown type name arrives here as -1 and leaves a file with just the header.
    if (listType < 0 || !ReadList(*db, owner, FromStoredNumber<ListType>(int16_t(listType)), entries)) return;
    const std::string typeName = ListTypeName(listType);
    for (const ListEntryRecord& entry : entries)
        out += Join({domainName, userAddress, entry.IP, entry.Value, typeName, entry.Comments}, ",");
}

bool CCSVImportExport::ParseHeader(const std::string& line) {
    // Filled aside, so a line without a known name leaves m_columns as it was and Import goes on
    // to read that line as data. One known name is enough to make a header. Unknown names are
    // passed over but still count as positions, and of a repeated name the last position stays.
    ColumnMap found;
    const std::vector<std::string> fields = SplitCsvLine(line);
    for (size_t i = 0; i < fields.size(); ++i)
        for (const char* name : kColumnNames)
            if (strcasecmp(fields[i].c_str(), name) == 0) found[name] = int(i) + 1;
    if (found.empty()) return false;
    m_columns = std::move(found);
    return true;
}

std::string CCSVImportExport::ColumnAt(int position) const {
    // Looks the map up backwards, from position to name. Positions start at 1, so callers pass
    // their index plus one. Without a header the map is empty and the answer is empty text, which
    // matches no column.
    for (const auto& [name, at] : m_columns)
        if (at == position) return name;
    return {};
}

void CCSVImportExport::ImportDomainLine(const std::string& line) {
    const std::vector<std::string> fields = SplitCsvLine(line);
    DomainRecord domain;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string column = ColumnAt(int(i) + 1);
        if (column == "Domain") domain.Name = fields[i];
        // Text that is no number becomes 0.
        if (column == "MaxUsers") domain.maxusers = Number(fields[i]);
    }
    if (CreateDomain(domain))
        ++m_counts.domainsImported;
    else
        ++m_counts.domainsSkipped;
}

void CCSVImportExport::ImportUserLine(const std::string& line) {
    const std::vector<std::string> fields = SplitCsvLine(line);
    UserRecord user;
    std::string domainName;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string column = ColumnAt(int(i) + 1);
        const std::string& field = fields[i];
        if (column == "Domain") domainName = Lower(field);
        if (column == "Email") {
            // "A@B" gives mailbox "a" and domain "b"; an address without '@' sets neither. Fields
            // apply in file order, so a later "MailBox" or "Domain" column replaces what "Email"
            // set.
            const std::string address = Lower(field);
            if (const size_t at = address.find('@'); at != std::string::npos) {
                user.Mailbox = address.substr(0, at);
                domainName = address.substr(at + 1);
            }
        }
        if (column == "MailBox") user.Mailbox = Lower(field);
        if (column == "FullName") user.RealName = field;
        if (column == "Password") user.Password = field;
        if (column == "Enabled") {
            // The first character decides: "Yes", "true" and "1" enable the account, while other
            // text or an empty field disables it. Without this column the record's default stays.
            const char first = field.empty() ? '\0' : char(std::tolower(static_cast<unsigned char>(field[0])));
            user.isenabled = first == 'y' || first == 't' || first == '1';
        }
        if (column == "Comments") user.Comment = field;
    }
    user.DomainName = domainName;

    CSmtpDB* db = m_request.Database();
    DomainRecord domain;
    // Stays 0 unless this very line creates the domain, so a domain that was there before is not
    // removed below.
    int64_t createdDomain = 0;
    if (!db || !FindDomain(*db, domain, domainName)) {
        // A missing domain is created when the import asks for it and the caller is a global
        // administrator; otherwise the user is skipped.
        if (!db || !m_createDomains || !m_request.User().isGlobalAdmin) {
            ++m_counts.usersSkipped;
            return;
        }
        // Cleared so that nothing the failed lookup may have left in the record goes into the new
        // domain.
        domain.Clear();
        domain.Name = domainName;
        if (!CreateDomain(domain)) {
            ++m_counts.usersSkipped;
            return;
        }
        createdDomain = domain.id;
        // Counted at once, and taken back below if the user cannot be created and the domain is
        // removed again.
        ++m_counts.domainsImported;
    }
    if (CreateUser(user)) {
        ++m_counts.usersImported;
        return;
    }
    ++m_counts.usersSkipped;
    // The domain was made for this user alone.
    if (createdDomain != 0 && RemoveItem(*db, "domains", createdDomain)) --m_counts.domainsImported;
}

void CCSVImportExport::ImportListLine(const std::string& line) {
    const std::vector<std::string> fields = SplitCsvLine(line);
    CSmtpDB* db = m_request.Database();
    // The defaults hold until a column of this line replaces them. What the owner id means depends
    // on the type: a domain for types 10 to 15, an account for 20 and 21.
    int listType = m_defaultListType;
    int64_t owner = m_defaultOwnerId;
    ListEntryRecord entry;
    if (m_columns.empty()) {
        // Without a header the first field is the entry itself, and the default list type decides
        // whether it is stored as an IP or as a value. Further fields are ignored.
        if (!fields.empty()) (IsIpList(listType) ? entry.IP : entry.Value) = fields.front();
    } else {
        for (size_t i = 0; i < fields.size(); ++i) {
            const std::string& field = fields[i];
            // An empty field must not replace a default. An exported domain list has an empty
            // "User" column, so the owner stays the one set by "Domain"; in a user list "User"
            // comes later and replaces the domain's id with the account's.
            if (field.empty()) continue;
            const std::string column = ColumnAt(int(i) + 1);
            if (column == "Domain") {
                DomainRecord domain;
                if (db && FindDomain(*db, domain, field)) owner = domain.id;
            } else if (column == "Email" || column == "User") {
                // Used only after IsValidEmail has accepted the field.
                const size_t at = field.find('@');
                UserRecord user;
                if (db && CStr(field).IsValidEmail() &&
                    ReadUserByAddress(*db, field.substr(at + 1), field.substr(0, at), user))
                    owner = user.id;
            } else if (column == "Type") {
                listType = ListTypeByName(field);
                if (listType < 0) {
                    ++m_counts.listsSkipped;
                    return;
                }
            } else if (column == "IP") {
                entry.IP = field;
            } else if (column == "Value") {
                entry.Value = field;
            } else if (column == "Comments") {
                entry.Comments = field;
            }
        }
    }
    // The rights are checked after the whole line is read, because both the type and the owner may
    // come from its columns.
    if ((entry.IP.empty() && entry.Value.empty()) || !db || !MayWriteList(listType, owner)) {
        ++m_counts.listsSkipped;
        return;
    }
    entry.listtype = FromStoredNumber<ListType>(int16_t(listType));
    if (WriteListEntry(*db, entry, owner))
        ++m_counts.listsImported;
    else
        ++m_counts.listsSkipped;
    // Marked after the write, so rules that are read again can find the new entry.
    if (const Services* services = m_request.ProgramServices(); services && services->rules)
        services->rules->MarkEntryDirty(entry.listtype, owner);
}

bool CCSVImportExport::MayWriteList(int listType, int64_t ownerId) {
    // Types outside the domain and user ranges, unknown numbers included, need a global
    // administrator.
    if (IsDomainList(listType)) return IsAdminOfDomain(ownerId);
    if (IsUserList(listType)) return MayAccessAccount(ownerId);
    return m_request.User().isGlobalAdmin;
}

void CCSVImportExport::Import() {
    // An unknown kind is refused before the file is opened, so in the loop one of the three
    // handlers fits each line.
    if (m_importKind != kImportDomains && m_importKind != kImportUsers && m_importKind != kImportLists) {
        const CStr message(GetLanguageText(kUnknownKindText));
        throw CExceptObj(&message, "", kSource, __LINE__, true, 0, 0);
    }
    std::ifstream file(m_importFile.c_str(), std::ios::binary);
    bool first = true;
    // A file that cannot be opened skips the loop, and the page reports zero lines.
    for (std::string line; file && std::getline(file, line);) {
        line = CStr(line).Trim();
        if (line.empty()) continue;
        // Just the first line with text can be a header, and then it is not counted as a line. A
        // header repeated further down is read as data.
        if (first) {
            first = false;
            if (ParseHeader(line)) continue;
        }
        // Counted before the line is judged. In a list import the lines therefore equal the
        // imported plus the skipped ones; a user import can also count domains it created.
        ++m_counts.lines;
        // Stored text is UTF-8: a line that is none is refused whole, as the
        // XML reader refuses such a document.
        if (!IsValidUtf8(line.data(), line.size())) {
            CountSkipped();
            continue;
        }
        if (m_importKind == kImportDomains) ImportDomainLine(line);
        if (m_importKind == kImportUsers) ImportUserLine(line);
        if (m_importKind == kImportLists) ImportListLine(line);
    }
    WriteCounts();
}

void CCSVImportExport::CountSkipped() {
    if (m_importKind == kImportDomains) ++m_counts.domainsSkipped;
    if (m_importKind == kImportUsers) ++m_counts.usersSkipped;
    if (m_importKind == kImportLists) ++m_counts.listsSkipped;
}

void CCSVImportExport::WriteCounts() {
    CXmlDocument& doc = m_request.Document();
    doc.AddElement("CSVImport");
    doc.SetAttributeInt64("lines", m_counts.lines);
    doc.SetAttributeInt64("domainsimported", m_counts.domainsImported);
    doc.SetAttributeInt64("domainsskipped", m_counts.domainsSkipped);
    doc.SetAttributeInt64("usersimported", m_counts.usersImported);
    doc.SetAttributeInt64("usersskipped", m_counts.usersSkipped);
    doc.SetAttributeInt64("listsimported", m_counts.listsImported);
    doc.SetAttributeInt64("listsskipped", m_counts.listsSkipped);
    // Makes "File" a child of "CSVImport".
    doc.EnterElement();
    // The temporary copy's own name: the server's folders stay its own.
    std::string name = m_importFile.c_str();
    if (const size_t slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
    doc.AddElement("File", name);
    doc.LeaveElement();
}
