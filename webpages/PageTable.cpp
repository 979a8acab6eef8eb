/*
 * Holds the table of all web pages and copies it into a page registry. Each row ties a request
 * name to a page kind, a template, a factory function, a remember flag and an access level.
 * RegisterAllPages turns the rows into descriptors one at a time, while PageTableRows exposes the
 * same rows for reading and PageAccessName gives the text for a level. The table is constant, so
 * these functions share no changing state and can be called in any order. Most factories are the
 * static CreateInstance of a page class; the XML-RPC page goes through a small adapter instead.
 */
#include "webpages/PageTable.h"

#include "services/Services.h"
#include "webpages/AccountSettingsPages.h"
#include "webpages/AdministratorPage.h"
#include "webpages/BlackWhitePage.h"
#include "webpages/BlocklistHostPages.h"
#include "webpages/BurpPage.h"
#include "webpages/CertificationPages.h"
#include "webpages/ContentFilterPage.h"
#include "webpages/CsvPages.h"
#include "webpages/CustomDomainStyling.h"
#include "webpages/DirectoriesPage.h"
#include "webpages/DisclaimerPage.h"
#include "webpages/DomainPage.h"
#include "webpages/DynamicScreeningPage.h"
#include "webpages/GlobalSettingsPages.h"
#include "webpages/IPShieldPage.h"
#include "webpages/LogViewer.h"
#include "webpages/LogonPage.h"
#include "webpages/MailServerPage.h"
#include "webpages/MainFrame.h"
#include "webpages/MessageLog.h"
#include "webpages/PasswordResetPage.h"
#include "webpages/PopAccountPage.h"
#include "webpages/QuarantineManager.h"
#include "webpages/ReportsPage.h"
#include "webpages/RulesListPage.h"
#include "webpages/SSLCertsPage.h"
#include "webpages/ScheduledReportPage.h"
#include "webpages/ScreeningSettingsPages.h"
#include "webpages/ServerConfigPage.h"
#include "webpages/SettingsEditor.h"
#include "webpages/SieveEditorPage.h"
#include "webpages/SigningPage.h"
#include "webpages/SoftwareUpdatePage.h"
#include "webpages/SpamDaemonPages.h"
#include "webpages/StatusPage.h"
#include "webpages/UserPage.h"
#include "webpages/VerifySourcePage.h"

#include <iterator>

namespace {

// The XML-RPC page comes from its own program, through the request's services.
CXMLDataClass* CreateXmlRpcPage(CISAPIData& request) {
    // The services are looked up at the moment a page is created, not when the table is
    // registered. The xmlrpc row is therefore registered in all cases, and whether it can produce
    // a page is decided by the request that arrives. The function has the same shape as the
    // CreateInstance functions, which is what lets its address stand in the factory column.
    const Services* services = request.ProgramServices();
    // The tests run left to right and stop at the first failure, so xmlRpcPage is not read through
    // a null services pointer, and an unset hook is not called. In both cases the result is null,
    // which means that a factory being present in the table does not guarantee a page object. When
    // the hook is set, its result is handed on unchanged, with no wrapping or checking.
    return services && services->xmlRpcPage ? services->xmlRpcPage(request) : nullptr;
}

// The initializers are positional: name, kind, template, class name, factory, remember flag,
// access. Don't derive one column from another. The template may differ from the name:
// message_download uses download.xsl, and many _ajax rows reuse the template of the full page. The
// class name is plain text and may differ from the factory's class, as with CBurp and CBurpPage.
// Eight rows, such as logout and logs_landing, have neither class nor factory. Names are unique
// and kept in alphabetical order, which makes a duplicate easy to spot when adding a row.
const PageTableRow kRows[] = {
    {"about", kPageXslt, "about.xsl", "CStatusPage", &CStatusPage::CreateInstance, false, kPageForUser},
    {"admin_edit", kPageXslt, "admin_edit.xsl", "CAdministrator", &CAdministrator::CreateInstance, false,
     kPageForAdmin},
    {"admin_list", kPageXslt, "admin_list.xsl", "CAdministrator", &CAdministrator::CreateInstance, true, kPageForAdmin},
    {"admin_quarantine", kPageXslt, "admin_quarantine.xsl", "CMessageLog", &CMessageLog::CreateInstance, true,
     kPageForAdmin},
    {"admin_quarantine_ajax", kPageXslt, "admin_quarantine_ajax.xsl", "CMessageLog", &CMessageLog::CreateInstance,
     false, kPageForAdmin},
    {"archives", kPageXslt, "archives.xsl", "CServerConfig", &CServerConfig::CreateInstance, true, kPageForGlobal},
    {"archives_ajax", kPageXslt, "archives_ajax.xsl", "CServerConfig", &CServerConfig::CreateInstance, true,
     kPageForGlobal},
    {"archiving", kPageXslt, "archiving.xsl", "CServerConfig", &CServerConfig::CreateInstance, true, kPageForGlobal},
    {"archiving_ajax", kPageXslt, "archiving_ajax.xsl", "CServerConfig", &CServerConfig::CreateInstance, true,
     kPageForGlobal},
    {"attachment_filtering", kPageXslt, "attachment_filtering.xsl", "CAttachmentFiltering",
     &CAttachmentFiltering::CreateInstance, true, kPageForAdmin},
    {"attachment_filtering_ajax", kPageXslt, "attachment_filtering.xsl", "CAttachmentFiltering",
     &CAttachmentFiltering::CreateInstance, false, kPageForAdmin},
    {"backup", kPageXslt, "backup.xsl", "CBurp", &CBurpPage::CreateInstance, true, kPageForGlobal},
    {"bad_message_queue", kPageXslt, "bad_message_queue.xsl", "CMessageLog", &CMessageLog::CreateInstance, true,
     kPageForAdmin},
    {"bad_message_queue_ajax", kPageXslt, "message_log_ajax.xsl", "CMessageLog", &CMessageLog::CreateInstance, true,
     kPageForAdmin},
    {"bandwidth_throttling", kPageXslt, "bandwidth_throttling.xsl", "CBandwidthThrottling",
     &CBandwidthThrottling::CreateInstance, true, kPageForAdmin},
    {"bandwidth_throttling_ajax", kPageXslt, "bandwidth_throttling.xsl", "CBandwidthThrottling",
     &CBandwidthThrottling::CreateInstance, false, kPageForAdmin},
    {"batv", kPageXslt, "batv.xsl", "CBATVGUI", &CBATVGUI::CreateInstance, true, kPageForGlobal},
    {"blank", kPageXslt, "blank.xsl", nullptr, nullptr, false, kPageForUser},
    {"block_and_white_list_editor", kPageXslt, "block_and_white_list_editor.xsl", "CBlackWhite",
     &CBlackWhite::CreateInstance, false, kPageForUser},
    {"block_and_white_lists", kPageXslt, "block_and_white_lists.xsl", "CBlackWhite", &CBlackWhite::CreateInstance, true,
     kPageForUser},
    {"blocklist_actions", kPageXslt, "blocklist_actions.xsl", "CBlocklistActions", &CBlocklistActions::CreateInstance,
     true, kPageForAdmin},
    {"blocklist_actions_ajax", kPageXslt, "blocklist_actions.xsl", "CBlocklistActions",
     &CBlocklistActions::CreateInstance, false, kPageForAdmin},
    {"burp_post", kPageXslt, "burp_post.xsl", "CBurp", &CBurpPage::CreateInstance, false, kPageForGlobal},
    {"callback_verification", kPageXslt, "callback_verification.xsl", "CCallbackVerification",
     &CCallbackVerification::CreateInstance, true, kPageForAdmin},
    {"callback_verification_ajax", kPageXslt, "callback_verification.xsl", "CCallbackVerification",
     &CCallbackVerification::CreateInstance, false, kPageForAdmin},
    {"config", kPageXslt, "config.xsl", "CSettingsEditor", &CSettingsEditor::CreateInstance, true, kPageForGlobal},
    {"content_filter_condition", kPageXslt, "content_filter_condition.xsl", nullptr, nullptr, false, kPageForAdmin},
    {"content_filter_list", kPageXslt, "content_filter_list.xsl", "CContentFilterGUI",
     &CContentFilterGUI::CreateInstance, true, kPageForAdmin},
    {"content_filter_list_ajax", kPageXslt, "content_filter_list_ajax.xsl", "CContentFilterGUI",
     &CContentFilterGUI::CreateInstance, true, kPageForAdmin},
    {"content_filter_rule", kPageXslt, "content_filter_rule.xsl", "CContentFilterGUI",
     &CContentFilterGUI::CreateInstance, false, kPageForAdmin},
    {"custom_file", kPageXslt, "custom_file", "CCustomDomainStyling", &CCustomDomainStyling::CreateInstance, false,
     kPageForAnyone},
    {"custom_style_editor", kPageXslt, "custom_style_editor.xsl", "CCustomDomainStyling",
     &CCustomDomainStyling::CreateInstance, false, kPageForAdmin},
    {"dashboard", kPageXslt, "dashboard.xsl", "CStatusPage", &CStatusPage::CreateInstance, true, kPageForUser},
    {"directories", kPageXslt, "directories.xsl", "CDirectories", &CDirectories::CreateInstance, true, kPageForGlobal},
    {"disclaimer_edit", kPageXslt, "disclaimer_edit.xsl", "CDisclaimerGUI", &CDisclaimerGUI::CreateInstance, false,
     kPageForAdmin},
    {"disclaimer_list", kPageXslt, "disclaimer_list.xsl", "CDisclaimerGUI", &CDisclaimerGUI::CreateInstance, true,
     kPageForAdmin},
    {"diskspace", kPageXslt, "diskspace.xsl", "CServerConfig", &CServerConfig::CreateInstance, true, kPageForGlobal},
    {"dk_dkim", kPageXslt, "dk_dkim.xsl", "CDKAndDKIM", &CDKAndDKIM::CreateInstance, true, kPageForAdmin},
    {"dk_dkim_ajax", kPageXslt, "dk_dkim.xsl", "CDKAndDKIM", &CDKAndDKIM::CreateInstance, false, kPageForAdmin},
    {"dnsbl", kPageXslt, "dnsbl.xsl", "CDNSBLGUI", &CDNSBLGUI::CreateInstance, true, kPageForAdmin},
    {"dnsbl_host", kPageXslt, "dnsbl_host.xsl", "CDNSBLGUI", &CDNSBLGUI::CreateInstance, false, kPageForGlobal},
    {"domain_auto_create", kPageXslt, "domain_auto_create.xsl", "CServerConfig", &CServerConfig::CreateInstance, true,
     kPageForGlobal},
    {"domain_edit", kPageXslt, "domain_edit.xsl", "CDomain", &CDomain::CreateInstance, false, kPageForAdmin},
    {"domain_import", kPageXslt, "domain_import.xsl", "CDomainImport", &CDomainImport::CreateInstance, false,
     kPageForGlobal},
    {"domain_list", kPageXslt, "domain_list.xsl", "CDomain", &CDomain::CreateInstance, true, kPageForAdmin},
    {"download", kPageXslt, "download.xsl", "CDownload", &CDownload::CreateInstance, false, kPageForUser},
    {"dynamic_screening", kPageXslt, "dynamic_screening.xsl", "CDynamicScreening", &CDynamicScreening::CreateInstance,
     true, kPageForGlobal},
    {"dynamic_screening_ajax", kPageXslt, "dynamic_screening_ajax.xsl", "CDynamicScreening",
     &CDynamicScreening::CreateInstance, false, kPageForGlobal},
    {"greylisting", kPageXslt, "greylisting.xsl", "CGreylisting", &CGreylisting::CreateInstance, true, kPageForAdmin},
    {"greylisting_ajax", kPageXslt, "greylisting.xsl", "CGreylisting", &CGreylisting::CreateInstance, false,
     kPageForAdmin},
    {"holding_queue", kPageXslt, "holding_queue.xsl", "CMessageLog", &CMessageLog::CreateInstance, true, kPageForAdmin},
    {"holding_queue_ajax", kPageXslt, "message_log_ajax.xsl", "CMessageLog", &CMessageLog::CreateInstance, true,
     kPageForAdmin},
    {"http_config", kPageXslt, "http_config.xsl", "CHTTPSettings", &CHTTPSettings::CreateInstance, true,
     kPageForGlobal},
    {"http_config_ajax", kPageXslt, "http_config.xsl", "CHTTPSettings", &CHTTPSettings::CreateInstance, false,
     kPageForGlobal},
    {"ip_shield_editor", kPageXslt, "ip_shielding_editor.xsl", nullptr, nullptr, false, kPageForGlobal},
    {"ip_shielding", kPageXslt, "ip_shielding.xsl", "CIPShielding", &CIPShielding::CreateInstance, true,
     kPageForGlobal},
    {"ip_shielding_ajax", kPageXslt, "ip_shielding_ajax.xsl", "CIPShielding", &CIPShielding::CreateInstance, false,
     kPageForGlobal},
    {"list_import", kPageXslt, "list_import.xsl", "CListImport", &CListImport::CreateInstance, false, kPageForUser},
    {"local_spamd_config", kPageXslt, "local_spamd_config.xsl", "CLocalSpamDGUI", &CLocalSpamDGUI::CreateInstance,
     false, kPageForGlobal},
    {"logfile_list", kPageXslt, "logfile_list.xsl", "CLogViewer", &CLogViewer::CreateInstance, true, kPageForGlobal},
    {"logfile_view", kPageXslt, "logfile_view.xsl", "CLogViewer", &CLogViewer::CreateInstance, true, kPageForGlobal},
    {"login", kPageXslt, "login.xsl", "CLogon", &CLogon::CreateInstance, false, kPageForAnyone},
    {"logout", kPageXslt, "logout.xsl", nullptr, nullptr, false, kPageForUser},
    {"logs_config", kPageXslt, "logs_config.xsl", "CLogViewer", &CLogViewer::CreateInstance, true, kPageForGlobal},
    {"logs_landing", kPageXslt, "logs_landing.xsl", nullptr, nullptr, true, kPageForGlobal},
    {"mail_server_edit", kPageXslt, "mail_server_edit.xsl", "CMailServer", &CMailServer::CreateInstance, false,
     kPageForGlobal},
    {"mail_server_list", kPageXslt, "mail_server_list.xsl", "CMailServer", &CMailServer::CreateInstance, true,
     kPageForGlobal},
    {"main", kPageXslt, "main.xsl", "CMainFrame", &CMainFrame::CreateInstance, false, kPageForUser},
    {"message_download", kPageXslt, "download.xsl", "CMessageLog", &CMessageLog::CreateInstance, false, kPageForUser},
    {"message_log", kPageXslt, "message_log.xsl", "CMessageLog", &CMessageLog::CreateInstance, true, kPageForUser},
    {"message_log_ajax", kPageXslt, "message_log_ajax.xsl", "CMessageLog", &CMessageLog::CreateInstance, false,
     kPageForUser},
    {"message_queue_landing", kPageXslt, "message_queue_landing.xsl", nullptr, nullptr, true, kPageForAdmin},
    {"message_source", kPageXslt, "message_source.xsl", "CMessageLog", &CMessageLog::CreateInstance, false,
     kPageForUser},
    {"myaccount", kPageXslt, "myaccount.xsl", "CStatusPage", &CStatusPage::CreateInstance, true, kPageForUser},
    {"outbound_footer", kPageXslt, "outbound_footers.xsl", "COutboundFooters", &COutboundFooters::CreateInstance, true,
     kPageForAdmin},
    {"outbound_footer_ajax", kPageXslt, "outbound_footers.xsl", "COutboundFooters", &COutboundFooters::CreateInstance,
     false, kPageForAdmin},
    {"outbreak_protection", kPageXslt, "outbreak_protection.xsl", "COutbreakProtection",
     &COutbreakProtection::CreateInstance, true, kPageForAdmin},
    {"password_reset", kPageXslt, "password_reset.xsl", "CPasswordReset", &CPasswordReset::CreateInstance, false,
     kPageForAnyone},
    {"pop_account_edit", kPageXslt, "pop_account_edit.xsl", "CPOPAccountGUI", &CPOPAccountGUI::CreateInstance, false,
     kPageForGlobal},
    {"pop_accounts_list", kPageXslt, "pop_accounts_list.xsl", "CPOPAccountGUI", &CPOPAccountGUI::CreateInstance, true,
     kPageForGlobal},
    {"quarantine", kPageXslt, "quarantine.xsl", "CMessageLog", &CMessageLog::CreateInstance, true, kPageForUser},
    {"quarantine_ajax", kPageXslt, "quarantine_ajax.xsl", "CMessageLog", &CMessageLog::CreateInstance, false,
     kPageForUser},
    {"quarantine_manager", kPageXslt, "quarantine_manager.xsl", "CQuarantineManager",
     &CQuarantineManager::CreateInstance, false, kPageForAnyone},
    {"quarantine_options", kPageXslt, "quarantine_options.xsl", "CQuarantineOptions",
     &CQuarantineOptions::CreateInstance, true, kPageForAdmin},
    {"quarantine_options_ajax", kPageXslt, "quarantine_options.xsl", "CQuarantineOptions",
     &CQuarantineOptions::CreateInstance, false, kPageForAdmin},
    {"quarantine_rss", kPageXslt, "quarantine_rss.xsl", "CMessageLog", &CMessageLog::CreateInstance, false,
     kPageForUser},
    {"relay_control", kPageXslt, "relay_control.xsl", "CRelayControl", &CRelayControl::CreateInstance, true,
     kPageForGlobal},
    {"relay_control_ajax", kPageXslt, "relay_control.xsl", "CRelayControl", &CRelayControl::CreateInstance, false,
     kPageForGlobal},
    {"remote_delivery", kPageXslt, "remote_delivery.xsl", "CServerConfig", &CServerConfig::CreateInstance, true,
     kPageForGlobal},
    {"remote_message_queue", kPageXslt, "remote_message_queue.xsl", "CMessageLog", &CMessageLog::CreateInstance, true,
     kPageForAdmin},
    {"remote_message_queue_ajax", kPageXslt, "message_log_ajax.xsl", "CMessageLog", &CMessageLog::CreateInstance, true,
     kPageForAdmin},
    {"report_schdeuled_overview", kPageXslt, "report_schdeuled_overview.xsl", "CScheduledReportGUI",
     &CScheduledReportGUI::CreateInstance, true, kPageForGlobal},
    {"reports", kPageXslt, "reports.xsl", "CReports", &CReports::CreateInstance, true, kPageForUser},
    {"reports_landing", kPageXslt, "reports_landing.xsl", nullptr, nullptr, true, kPageForAdmin},
    {"restore", kPageXslt, "restore.xsl", "CBurp", &CBurpPage::CreateInstance, true, kPageForGlobal},
    {"restore_ajax", kPageXslt, "restore_ajax.xsl", "CBurp", &CBurpPage::CreateInstance, true, kPageForGlobal},
    {"restore_progress", kPageXslt, "restore_progress.xsl", "CBurp", &CBurpPage::CreateInstance, false, kPageForGlobal},
    {"reverse_lookups", kPageXslt, "reverse_lookups.xsl", "CReverseLookups", &CReverseLookups::CreateInstance, true,
     kPageForGlobal},
    {"reverse_lookups_ajax", kPageXslt, "reverse_lookups.xsl", "CReverseLookups", &CReverseLookups::CreateInstance,
     false, kPageForGlobal},
    {"rules_list", kPageXslt, "rules_list.xsl", "CRulesList", &CRulesList::CreateInstance, false, kPageForGlobal},
    {"rules_list_ajax", kPageXslt, "rules_list_ajax.xsl", "CRulesList", &CRulesList::CreateInstance, false,
     kPageForGlobal},
    {"security_landing", kPageXslt, "security_landing.xsl", nullptr, nullptr, true, kPageForAdmin},
    {"senderid", kPageXslt, "senderid.xsl", "CSPFSenderID", &CSPFSenderID::CreateInstance, true, kPageForAdmin},
    {"setup_landing", kPageXslt, "setup_landing.xsl", "CDomain", &CDomain::CreateInstance, true, kPageForAdmin},
    {"sieve_editor", kPageXslt, "sieve_editor.xsl", "CSieveEditor", &CSieveEditor::CreateInstance, true,
     kPageForGlobal},
    {"sign_messages", kPageXslt, "sign_messages.xsl", "CSignMessageGUI", &CSignMessageGUI::CreateInstance, true,
     kPageForAdmin},
    {"sign_selector", kPageXslt, "sign_selector.xsl", "CSignMessageGUI", &CSignMessageGUI::CreateInstance, false,
     kPageForAdmin},
    {"sign_view_key", kPageXslt, "sign_view_key.xsl", "CSignMessageGUI", &CSignMessageGUI::CreateInstance, false,
     kPageForAdmin},
    {"smtp_authentication", kPageXslt, "smtp_authentication.xsl", "CSMTPAuthentication",
     &CSMTPAuthentication::CreateInstance, true, kPageForAdmin},
    {"smtp_authentication_ajax", kPageXslt, "smtp_authentication.xsl", "CSMTPAuthentication",
     &CSMTPAuthentication::CreateInstance, false, kPageForAdmin},
    {"smtp_config", kPageXslt, "smtp_config.xsl", "CServerConfig", &CServerConfig::CreateInstance, true,
     kPageForGlobal},
    {"software_update", kPageXslt, "software_update.xsl", "CSoftwareUpdateGUI", &CSoftwareUpdateGUI::CreateInstance,
     true, kPageForGlobal},
    {"software_update_details", kPageXslt, "software_update_details.xsl", "CSoftwareUpdateGUI",
     &CSoftwareUpdateGUI::CreateInstance, true, kPageForGlobal},
    {"spam_scoring", kPageXslt, "spam_scoring.xsl", "CSpamScoring", &CSpamScoring::CreateInstance, true, kPageForAdmin},
    {"spamd", kPageXslt, "spamd.xsl", "CSpamDGUI", &CSpamDGUI::CreateInstance, true, kPageForAdmin},
    {"spf", kPageXslt, "spf.xsl", "CSPFSenderID", &CSPFSenderID::CreateInstance, true, kPageForAdmin},
    {"spf_ajax", kPageXslt, "spf.xsl", "CSPFSenderID", &CSPFSenderID::CreateInstance, false, kPageForAdmin},
    {"ssl_certificate", kPageXslt, "ssl_certificate.xsl", "CSSLCerts", &CSSLCerts::CreateInstance, false,
     kPageForGlobal},
    {"ssl_certificate_ajax", kPageXslt, "ssl_config_ajax.xsl", "CSSLCerts", &CSSLCerts::CreateInstance, false,
     kPageForGlobal},
    {"ssl_config", kPageXslt, "ssl_config.xsl", "CServerConfig", &CServerConfig::CreateInstance, true, kPageForGlobal},
    {"ssl_config_ajax", kPageXslt, "ssl_config_ajax.xsl", "CSSLCerts", &CSSLCerts::CreateInstance, false,
     kPageForGlobal},
    {"tarpitting", kPageXslt, "tarpitting.xsl", "CTarpitting", &CTarpitting::CreateInstance, true, kPageForAdmin},
    {"uribl", kPageXslt, "uribl.xsl", "CURIBLGUI", &CURIBLGUI::CreateInstance, true, kPageForAdmin},
    {"uribl_host", kPageXslt, "uribl_host.xsl", "CURIBLGUI", &CURIBLGUI::CreateInstance, false, kPageForGlobal},
    // The user form saves for administrators only; a user changes his password on user_settings.
    {"user_edit", kPageXslt, "user_edit.xsl", "CUser", &CUser::CreateInstance, false, kPageForAdmin},
    {"user_import", kPageXslt, "user_import.xsl", "CUserImport", &CUserImport::CreateInstance, true, kPageForAdmin},
    {"user_list", kPageXslt, "user_list.xsl", "CUser", &CUser::CreateInstance, true, kPageForAdmin},
    {"user_list_ajax", kPageXslt, "user_list_ajax.xsl", "CUser", &CUser::CreateInstance, false, kPageForAdmin},
    {"user_options_config", kPageXslt, "user_options_config.xsl", "CUserRights", &CUserRights::CreateInstance, true,
     kPageForAdmin},
    {"user_options_config_ajax", kPageXslt, "user_options_config.xsl", "CUserRights", &CUserRights::CreateInstance,
     false, kPageForAdmin},
    {"user_settings", kPageXslt, "user_settings.xsl", "CUser", &CUser::CreateInstance, true, kPageForUser},
    {"vbr", kPageXslt, "vbr.xsl", "CVBRGUI", &CVBRGUI::CreateInstance, true, kPageForAdmin},
    {"verify_source_edit", kPageXslt, "verify_source_edit.xsl", "CAuthServer", &CAuthServer::CreateInstance, true,
     kPageForGlobal},
    {"verify_source_list", kPageXslt, "verify_source_list.xsl", "CAuthServer", &CAuthServer::CreateInstance, true,
     kPageForGlobal},
    {"view_message", kPageXslt, "view_message.xsl", "CMessageLog", &CMessageLog::CreateInstance, false, kPageForUser},
    {"virus_checking", kPageXslt, "virus_checking.xsl", "CVirusChecking", &CVirusChecking::CreateInstance, true,
     kPageForAdmin},
    {"virus_checking_ajax", kPageXslt, "virus_checking.xsl", "CVirusChecking", &CVirusChecking::CreateInstance, false,
     kPageForAdmin},
    {"virus_updates", kPageXslt, "virus_updates.xsl", "CVirusUpdates", &CVirusUpdates::CreateInstance, true,
     kPageForGlobal},
    {"virus_updates_ajax", kPageXslt, "virus_updates.xsl", "CVirusUpdates", &CVirusUpdates::CreateInstance, false,
     kPageForGlobal},
    {"xmlrpc", kPageXmlRpc, nullptr, "CXmlRpc", &CreateXmlRpcPage, false, kPageForAnyone},
};

} // namespace

// Maps a level to fixed text, so the wording does not depend on the enumerator names or their
// numeric values. For example, the row for login gives "anyone", dashboard gives "user",
// domain_list gives "admin" and backup gives "global". The results are string literals: they live
// as long as the program, and the caller must not free or change them. Renaming an enumerator
// leaves the text alone, but changing a literal changes what callers see.
const char* PageAccessName(PageAccess access) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a level is added. Adding a default would silence that help, and the new level
    // would quietly get the fallback text.
    switch (access) {
        // Five rows carry this level: custom_file, login, password_reset, quarantine_manager and
        // xmlrpc. Moving login to another level would be a change of meaning and not just of
        // labelling, because it is the page on which a session begins.
        case kPageForAnyone:
            return "anyone";
        // The level sits on the row and not on the class. CMessageLog serves message_log and
        // view_message at this level, but admin_quarantine and holding_queue at the next one, so
        // the class name alone does not tell who a page is for.
        case kPageForUser:
            return "user";
        // CUser shows the same split: user_edit and user_list have this level, while user_settings
        // has the user level. A page and its _ajax partner need matching levels, as spf and
        // spf_ajax have here, since each is registered under its own name with its own access
        // value.
        case kPageForAdmin:
            return "admin";
        // Rows of one class can also divide between this level and the admin level: dnsbl is an
        // admin page while dnsbl_host is global, though both come from CDNSBLGUI. The uribl and
        // uribl_host pair follows the same pattern.
        case kPageForGlobal:
            return "global";
    }
    // An enum variable can hold a value that matches none of the labels, for instance after a cast
    // from an integer. Such a value ends here and gives empty text rather than null, so the result
    // can be printed or compared without a null test. Without this return, control would run off
    // the end of a function that must return a value, which is undefined behaviour.
    return "";
}

// Gives other code a read-only view of the table, which is otherwise private to this source file.
// The pointer and the count belong together: valid indexes run from 0 to count - 1, and there is
// no end marker row to stop at. Nothing is copied, so the pointer stays valid for the life of the
// program and must not be deleted. Unlike the registry, this view includes the class name text.
const PageTableRow* PageTableRows(size_t& count) {
    // The count is taken from the array type, so it follows the table when rows are added or
    // removed. Whatever the caller had in count is overwritten. std::size would refuse to compile
    // if kRows became a plain pointer, where a sizeof division could give a wrong number.
    count = std::size(kRows);
    return kRows;
}

// Adds the rows to the registry it is given, in table order. It does not empty the registry first,
// and it reports no result. A page added to the table needs no further step here, as long as the
// existing columns are enough to describe it; a new column has to be copied in the loop as well,
// or it stays visible only through PageTableRows.
void RegisterAllPages(PageRegistry& registry) {
    for (const PageTableRow& row : kRows) {
        // A fresh descriptor for each row keeps values from leaking into the next one. The last
        // row, xmlrpc, has no template; with one descriptor declared outside the loop it would
        // still hold virus_updates.xsl from the row before it.
        PageDescriptor page;
        page.kind = row.kind;
        // Only the xmlrpc row has a null template. The test skips the assignment for it, so the
        // descriptor keeps its initial value and no null pointer is handed to the template member.
        if (row.templateName) page.templateName = row.templateName;
        // Copied without a test, so the descriptors for blank, logout and the other rows without a
        // page class carry a null factory. That is a normal state for an entry and marks a page
        // that has a template but no object to create; code that uses a descriptor has to test the
        // factory before calling it.
        page.factory = row.factory;
        // The flag comes from the row alone and can't be worked out from the name. quarantine has
        // true and quarantine_ajax false, yet archives_ajax and holding_queue_ajax have true, so a
        // rule based on the _ajax suffix would change the behaviour of existing pages.
        page.rememberPage = row.rememberPage;
        // This is what carries a row's access level into the registry. If the line were dropped,
        // the pages would still register and the code would still compile, but each would have the
        // descriptor's initial access instead of its own.
        page.access = row.access;
        // The name is passed beside the descriptor and not inside it. The call comes last so that
        // the descriptor is complete when it is handed over. The class name is not passed on, so a
        // mistake in that column does not affect which factory is registered.
        RegisterPage(registry, row.name, page);
    }
}
