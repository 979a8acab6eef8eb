/*
 * Lists users, writes and saves one user with his aliases and administrator rights, and serves the
 * page of his options. HandleRequest reads the domain and user ids into m_domainId and m_userId
 * and checks the caller's access to those given before Dispatch leads on to the other methods; a
 * user id of 0 stands for a new or unnamed user. An id found in another way, such as by address,
 * is checked where it is read. Refusals go through EndWithText, which the code counts on not to
 * return.
 */
#include "webpages/UserPage.h"

#include "database/connection/DbUtilities.h"
#include "database/connection/GlobalSettings.h"
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/messages/TrafficStatistics.h"
#include "foundation/text/ExceptObj.h"
#include "services/MaintenanceClock.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "webpages/AccountSettingsPages.h"
#include "webpages/PageXml.h"
#include "webpages/SettingDescriptions.h"
#include "webpages/SettingValueCheck.h"

#include <algorithm>
#include <new>

namespace {
constexpr const char* kUserPageSource = "UserPage.cpp";

// Texts of this page beyond the numbered ones the pages share.
constexpr int kUserPageTextNoDomain = 2500;
constexpr int kTextNoPasswordChange = 2502;
constexpr int kTextReportNotSent = 2503;
constexpr int kTextNoQuarantineConfig = 2504;
constexpr int kTextNoSpamFilterSwitch = 2538;
constexpr int kTextQuarantineNotOwn = 7600;

// Whether the posted options turn the user's spam filter off, read as the
// mail system reads the stored value.
bool PostsSpamFilterOff(const std::vector<SettingRecord>& records) {
    // The map is filled from the form alone, nothing is loaded into it: a post without
    // DisableSpamFilter reads as false and so needs no right in SaveSettings.
    CSettingsMap options;
    options.SetSection("UserOptions");
    options.ApplyForm(records);
    options.MergeChanges();
    return options.GetBool("DisableSpamFilter", false);
}

// His options in force: his own, else his domain's, else the global ones;
// his language without any is the system's.
class CUserOptionsInForce {
public:
    CUserOptionsInForce(CSmtpDB& db, int64_t userId) : values_(&db, userId) { values_.Load("UserOptions", true); }
    // Whether the posted record repeats the value in force; false where
    // none is.
    bool Repeats(const SettingRecord& record) const {
        // The language falls back one step further, to the Setup section. Where still nothing is
        // known the answer is false, so SaveChangedUserOptions writes the posted value.
        std::string current;
        bool known = values_.Lookup(record.name, current);
        if (!known && record.name == "Language") {
            current = GlobalSettings("Setup").GetString("Language");
            known = !current.empty();
        }
        return known && IsSameSettingValue(current, record.value);
    }

private:
    CUserSettingsMap values_;
};

// Writes his posted options that differ from those in force for him: a row
// repeating what is in force would hide later changes of his domain's.
void SaveChangedUserOptions(CSmtpDB& db, int64_t userId, const CUserOptionsInForce& inForce,
                            const std::vector<SettingRecord>& records) {
    // If his domain sets a language and he posts the same one, no row is written and a later
    // change of the domain's still reaches him; another language becomes his own row. Records of
    // other sections, such as the password fields, are passed over.
    CUserSettingsMap own(&db, userId);
    own.Load("UserOptions", false);
    for (const SettingRecord& record : records)
        if (record.section == own.Section() && !inForce.Repeats(record)) own.SetString(record.name, record.value);
    own.Save();
}
} // namespace

CXMLDataClass* CUser::CreateInstance(CISAPIData& request) { return new (std::nothrow) CUser(request); }

int CUser::HandleRequest(PageDescriptor&) {
    if (m_request.GetInt64("domain", m_domainId, true)) RequireDomainAccess(m_domainId);
    if (m_request.GetInt64("user", m_userId, true)) RequireAccessToUser(m_userId);
    Dispatch();
    return 0;
}

// RunPostedAction and RunShowAction ask this before they look at an action name, so on this view
// the one saves the settings and the other shows them, whatever the action says.
bool CUser::IsSettingsPage() const { return m_request.View() == "user_settings"; }

// ---- The list -------------------------------------------------------------------

void CUser::RunListAction() {
    if (ActionIs("Delete")) {
        RequireToken();
        DeleteSelected();
    } else if (ActionIs("SendReport")) {
        RequireToken();
        SendReports();
    }
}

void CUser::WriteList() {
    CSmtpDB& db = Db();
    const UserSession& caller = m_request.User();
    std::vector<UserRecord> rows;
    std::string search;
    // A search does not look at m_domainId: its reach is set by the caller's id and whether he is
    // a global administrator. The plain list is bound to m_domainId.
    const bool searching = m_request.GetString("AliasSearch", search, true);
    auto read = [&](int64_t count, int64_t skip, int64_t& total) {
        // Emptied on each call, so that another read through ReadWindow does not pile up rows.
        rows.clear();
        total = 0;
        if (searching)
            SearchUsersPage(db, rows, caller.isGlobalAdmin, caller.userId, count, skip, total, search);
        else
            ReadDomainUsersPage(db, rows, m_domainId, count, skip, total);
    };
    ReadWindow(read);
    CXmlDocument& doc = m_request.Document();
    for (const UserRecord& row : rows) {
        WriteUserXml(doc, row);
        // Shown, but offered no link or action his rights would refuse.
        if (!MayAccessAccount(row.id)) doc.SetAttributeInt("outofreach", 1);
    }
    AddPagingInfo();
    if (m_domainId == 0 && m_request.View() == "user_list") WriteNewUserDomains();
}

void CUser::WriteNewUserDomains() {
    // The list that is not one domain's offers a new user in each domain the
    // caller may add users to: every domain for a global administrator.
    CSmtpDB& db = Db();
    const UserSession& caller = m_request.User();
    std::vector<DomainRecord> domains;
    if (caller.isGlobalAdmin)
        ReadDomainsWithUserCount(db, domains);
    else
        ReadAdminDomains(db, caller.userId, domains);
    CXmlDocument& doc = m_request.Document();
    doc.AddElement("NewUserDomains");
    doc.EnterElement();
    for (const DomainRecord& domain : domains) WriteDomainXml(doc, domain);
    doc.LeaveElement();
}

void CUser::SendReports() {
    CSmtpDB& db = Db();
    const Services* services = m_request.ProgramServices();
    for (const int64_t id : ReadSelected()) {
        // The selected ids were not covered by the check in HandleRequest, so each is checked
        // here. The first failure ends the loop; reports for earlier ids have then already been
        // handed over.
        RequireAccessToUser(id);
        UserRecord user;
        if (id == 0 || !ReadUserWithDomain(user, db, id)) EndWithText(1319);
        const IMaintenanceClock& clock = services && services->clock ? *services->clock : SystemMaintenanceClock();
        if (!services || !services->quarantineReports || !services->systemMessages ||
            !services->quarantineReports(db, *services->systemMessages, user, clock))
            EndWithText(kTextReportNotSent);
    }
}

// ---- One user ----------------------------------------------------------------------

bool CUser::RunPostedAction() {
    if (IsSettingsPage()) {
        SaveSettings();
        return true;
    }
    if (ActionIs("Enable")) {
        SetEnabled();
        return true;
    }
    return false;
}

bool CUser::RunShowAction() {
    if (IsSettingsPage()) {
        WriteSettings();
        return true;
    }
    if (ActionIs("check_alias")) {
        CheckAlias();
        return true;
    }
    return false;
}

void CUser::WriteForm() {
    CSmtpDB& db = Db();
    std::string account;
    // With an action, a posted address takes the place of the user id. An unknown address gives 0
    // and, past the access check, a form without a user.
    if (m_hasAction && m_request.GetString("account", account, true)) {
        UserRecord found;
        m_userId = FindUserByAddress(db, account, found) ? found.id : 0;
        RequireAccessToUser(m_userId);
    }
    if (m_userId == 0) return;
    UserRecord user;
    if (!ReadUser(db, user, m_userId)) EndWithText(1469);
    std::vector<DomainRecord> domains;
    ReadUserDomains(db, m_userId, domains);
    // The record is completed with the first of his domains; a user without one keeps it as read.
    if (!domains.empty()) {
        user.domainid = domains.front().id;
        user.DomainName = domains.front().Name;
    }
    const bool global = IsGlobalAdmin(db, m_userId);
    std::vector<DomainRecord> administered;
    ReadAdminDomains(db, m_userId, administered);

    CXmlDocument& doc = m_request.Document();
    WriteUserXml(doc, user);
    doc.EnterElement();
    // The stored password does not go out; the fixed text merely shows that there is one.
    if (!user.Password.empty()) doc.AddElement("Password", std::string(kHiddenSecret));
    doc.AddElementInt("IsAdmin", global || !administered.empty() ? 1 : 0);
    doc.AddElement("Admin");
    doc.SetAttributeInt("global", global ? 1 : 0);
    doc.EnterElement();
    for (const DomainRecord& domain : administered) WriteDomainXml(doc, domain);
    doc.LeaveElement();
    // This step leaves the user's element, so the domains and aliases that follow stand beside it.
    doc.LeaveElement();
    for (const DomainRecord& domain : domains) WriteDomainXml(doc, domain);
    std::vector<std::string> aliases;
    GetUserAliases(db, m_userId, aliases);
    doc.AddElement("Aliases");
    doc.EnterElement();
    for (const std::string& alias : aliases) doc.AddElement("Alias", alias);
    doc.LeaveElement();
}

void CUser::CheckAlias() {
    // A global administrator's check creates a missing domain: a change.
    RequireToken();
    std::string alias;
    m_request.GetString("Account", alias, true);
    UserRecord user;
    user.id = m_userId;
    user.domainid = m_domainId;
    // Here a refused alias is reported; AliasesToWrite drops it and goes on.
    if (!CheckAliasChange(alias, user)) throw CExceptObj(m_errorText, kUserPageSource, __LINE__);
    WriteForm();
}

void CUser::SetEnabled() {
    RequireAccessToUser(m_userId);
    if (m_userId == 0) EndWithText(1469);
    // The posted value has not been read yet: a caller may neither disable nor enable himself
    // here.
    if (m_userId == m_request.User().userId) EndWithText(1529);
    bool enabled = false;
    m_request.GetBool("enabled", enabled);
    if (WriteUserIsEnabled(Db(), m_userId, enabled ? 1 : 0)) MarkUserChanged(m_userId);
}

void CUser::Save() {
    CSmtpDB& db = Db();
    const UserSession& caller = m_request.User();
    // Users belong to a domain; external administrators are made elsewhere.
    int64_t domainId = 0;
    m_request.GetXmlInt64("Domain", domainId);
    if (domainId <= 0) EndWithText(kUserPageTextNoDomain);
    RequireDomainAccess(domainId);

    std::string mailbox;
    m_request.GetXmlString("Mailbox", mailbox);
    // Lower case before the checks and the write, so the same spelling is looked up, compared and
    // stored.
    mailbox = CStr(mailbox).MakeLower();
    UserRecord record;
    // Fixed before a taken-over row sets m_userId. Such a save still counts as new for the
    // timestamp and the generated password, while the password right and the ban on disabling
    // oneself go by m_userId.
    const bool isNew = m_userId == 0;
    if (isNew) {
        if (CheckExternalAdminEmail(db, mailbox, domainId, "")) EndWithText(1506);
        // Asked ahead of the takeover, so taking over a row that already exists needs this consent
        // as well.
        if (!CanAddDomainUser(db, domainId)) EndWithText(1505, GetDomainName(domainId));
        std::string lookup = mailbox;
        // A row the recipient verification made is taken over.
        if (const int64_t existing = GetUserIdByMailbox(db, lookup, domainId, false); existing != 0) {
            RequireAccessToUser(existing);
            m_userId = existing;
            if (!ReadUser(db, record, existing)) EndWithText(1469);
            if (record.Password.empty()) GenerateRandomPassword(record.Password);
        }
        TimestampNow(record.datetime);
    } else {
        if (!ReadUser(db, record, m_userId)) EndWithText(1469);
        // An unchanged mailbox is not tested again; a changed one may collide with an external
        // administrator's address.
        if (mailbox != record.Mailbox && CheckExternalAdminEmail(db, mailbox, domainId, "")) EndWithText(1530);
    }

    bool disabled = false;
    m_request.GetXmlBool("Disabled", disabled);
    record.Mailbox = mailbox;
    m_request.GetXmlString("RealName", record.RealName);
    const std::string password = ReadNewPassword();
    const bool newPassword = !password.empty();
    // A user who keeps his own account may lack the right to a new password.
    if (newPassword && m_userId != 0 && !HoldsUserRight(UserRight::ChangePassword, m_userId))
        EndWithText(kTextNoPasswordChange);
    // Without a new password the one read from the row stays; a new user left without any gets a
    // random one below.
    if (newPassword) record.Password = password;
    if (record.Password.empty() && isNew) GenerateRandomPassword(record.Password);
    record.isvalid = 1;
    record.isenabled = disabled ? 0 : 1;
    if (m_userId != 0 && m_userId == caller.userId && disabled) EndWithText(1529);

    // Goes in as 0 for a new user and comes back as the id of the row written. Aliases and
    // administrator rights need that id, so they are written after it.
    int64_t id = m_userId;
    record.id = id;
    if (!WriteUser(db, id, record, domainId)) EndWithText(1528);
    m_userId = record.id = id;

    if (!ReplaceUserAliases(db, id, AliasesToWrite(id, domainId), caller.isGlobalAdmin)) EndWithText(1528);
    WriteUserAdminDomains(db, id, AdminDomainsToWrite(id));
    MarkUserChanged(id);
    if (newPassword) EndOtherSessionsOf(id);

    record.domainid = domainId;
    record.DomainName = GetDomainName(domainId);
    WriteUserXml(m_request.Document(), record);
}

// Refused aliases are left out without an error, so a save can succeed with fewer aliases than
// were posted.
std::vector<std::string> CUser::AliasesToWrite(int64_t userId, int64_t domainId) {
    std::vector<std::string> posted, kept;
    m_request.GetXmlList("Aliases", posted, true);
    UserRecord owner;
    owner.id = userId;
    owner.domainid = domainId;
    for (const std::string& alias : posted)
        if (CheckAliasChange(alias, owner)) kept.push_back(alias);
    return kept;
}

// Builds the list of domain ids the user will administer, where 0 means global rights. Type 0,
// also the value when none is posted, becomes {0} only for a global administrator; from another
// caller it leaves the list empty.
std::vector<int64_t> CUser::AdminDomainsToWrite(int64_t userId) {
    CSmtpDB& db = Db();
    const UserSession& caller = m_request.User();
    std::vector<int64_t> list;
    bool isAdmin = false;
    m_request.GetXmlBool("IsAdmin", isAdmin);
    if (isAdmin) {
        int32_t type = 0;
        m_request.GetXmlInt("Type", type);
        if (type != 0)
            m_request.GetXmlIdList("SelectedDomains", list, true);
        else if (caller.isGlobalAdmin)
            list = {0};
    } else if (userId == caller.userId) {
        // Nobody takes away his own rights.
        std::vector<int64_t> own;
        GetAdminDomainIds(db, caller.userId, own);
        if (caller.isGlobalAdmin || !own.empty()) EndWithText(1529);
    }
    // Only rights the caller holds himself are his to give: global ones
    // (0) only by a global administrator.
    list.erase(std::remove_if(list.begin(), list.end(), [this](int64_t id) { return !IsAdminOfDomain(id); }),
               list.end());
    if (!caller.isGlobalAdmin) {
        // Rights in domains the caller cannot see stay as they were.
        std::vector<int64_t> before, callers;
        // Example: the caller administers 3 and 5, the user 5 and 9, and the post names 5 and 7.
        // The filter above drops 7, the loop restores 9, and the result is 5 and 9. With IsAdmin
        // unset it would be 9 alone.
        GetAdminDomainIds(db, userId, before);
        GetAdminDomainIds(db, caller.userId, callers);
        for (const int64_t id : before)
            if (!Contains(callers, id) && !Contains(list, id)) list.push_back(id);
    }
    return list;
}

// ---- The settings page -----------------------------------------------------------------

void CUser::SaveSettings() {
    RequireAccessToUser(m_userId);
    if (m_userId == 0) EndWithText(1469);
    CSmtpDB& db = Db();
    const std::vector<SettingRecord>& records = m_request.SettingRecords();

    // The password fields arrive as a section of the same form. This map only serves to read them
    // and is not saved.
    CSettingsMap change;
    change.SetSection("ChangePassword");
    change.ApplyForm(records);
    change.MergeChanges();
    // Everything is checked before anything is written, and on the values
    // the save writes.
    const CUserOptionsPost options(records);
    // Read once before any write, since the field check and the save must compare with the same
    // state.
    const CUserOptionsInForce inForce(db, m_userId);
    const CUserQuarantineOptions quarantine(db, m_userId);
    // Apply works out the quarantine changes and the last line of this method saves them, so a
    // refusal in between leaves the stored options as they were.
    const CUserQuarantineOptions::Post quarantinePost = quarantine.Apply(options.Records());
    const CSettingDescriptions descriptions = CSettingDescriptions::InUse(m_request.ProgramServices());
    // The value a field shows him: the one in force.
    const auto shows = [&](const SettingRecord& record) {
        return record.section == "Quarantine" ? !quarantinePost.changed.count(record.name) : inForce.Repeats(record);
    };
    if (const RefusedValue refused = options.Refused(descriptions.Check(shows)))
        RefuseFormField(GetLanguageText(refused.textId), refused.record->name.c_str(), kUserPageSource, __LINE__);
    const std::string password = NewPasswordOf(change.GetString("Password"), change.GetString("PasswordConfirm"));
    const bool newPassword = !password.empty();
    if (newPassword && !HoldsUserRight(UserRight::ChangePassword, m_userId)) EndWithText(kTextNoPasswordChange);
    if (options.Posts("Quarantine") && !HoldsUserRight(UserRight::ConfigureQuarantine, m_userId))
        EndWithText(kTextNoQuarantineConfig);
    // Switching the filter back on needs no right.
    if (PostsSpamFilterOff(options.Records()) && !HoldsUserRight(UserRight::DisableSpamFilter, m_userId))
        EndWithText(kTextNoSpamFilterSwitch);
    if (quarantinePost.ChangesOptionsOutOfForce()) EndWithText(kTextQuarantineNotOwn);

    // The other sessions end only if the new password was really written.
    if (newPassword && WriteUserPassword(db, m_userId, password)) EndOtherSessionsOf(m_userId);
    SaveChangedUserOptions(db, m_userId, inForce, options.Records());
    quarantine.Save(quarantinePost);
}

void CUser::WriteSettings() {
    // The options are one user's: a request that names nobody is incomplete.
    int64_t named = 0;
    // The value goes unused, as HandleRequest already put it into m_userId; unlike there, the read
    // is not marked optional, which is what makes the parameter a must.
    m_request.GetInt64("user", named);
    RequireAccessToUser(m_userId);
    CSmtpDB& db = Db();
    CXmlDocument& doc = m_request.Document();
    UserRecord user;
    if (m_userId == 0 || !ReadUser(db, user, m_userId)) EndNotFound(1469);
    // An external administrator belongs to no domain: his options come without his record.
    if (ReadUserWithDomain(user, db, m_userId)) WriteUserXml(doc, user);

    CUserSettingsMap options(&db, m_userId);
    options.Load("UserOptions", true);
    options.WriteXml(doc, "UserOptions", m_userId);
    // This is 0 for an external administrator, whose rights are then loaded for id 0 instead of a
    // domain.
    const int64_t userDomainId = GetUserDomainId(db, m_userId);
    doc.AddElement("IsExternalAdmin", userDomainId == 0 ? "1" : "0");
    CSettingsMap rights(&db, userDomainId);
    rights.Load("UserRights", userDomainId, true);
    rights.WriteXml(doc, "UserRights", userDomainId);
    CUserQuarantineOptions(db, m_userId).WriteXml(doc);

    AddLanguageElements(doc, m_request.ProgramServices());
    const std::string systemLanguage = GlobalSettings("Setup").GetString("Language");
    // Given beside the user's options because a user with no language set at any level gets this
    // one.
    doc.AddElement("SystemLanguage", systemLanguage);
    WriteUserOptionFields(doc, systemLanguage);
}
