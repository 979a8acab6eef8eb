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
#include "webpages/PopAccountPage.h"
#include "webpages/QuarantineManager.h"
#include "webpages/ReportsPage.h"
#include "webpages/RulesListPage.h"
#include "webpages/ScheduledReportPage.h"
#include "webpages/ScreeningSettingsPages.h"
#include "webpages/ServerConfigPage.h"
#include "webpages/SSLCertsPage.h"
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
    const Services* services = request.ProgramServices();
    return services && services->xmlRpcPage ? services->xmlRpcPage(request) : nullptr;
}

const PageTableRow kRows[] = {
    {"about", kPageXslt, "about.xsl", "CStatusPage", &CStatusPage::CreateInstance, false},
    {"admin_edit", kPageXslt, "admin_edit.xsl", "CAdministrator", &CAdministrator::CreateInstance, false},
    {"admin_list", kPageXslt, "admin_list.xsl", "CAdministrator", &CAdministrator::CreateInstance, true},
    {"admin_quarantine", kPageXslt, "admin_quarantine.xsl", "CMessageLog", &CMessageLog::CreateInstance, true},
    {"admin_quarantine_ajax", kPageXslt, "admin_quarantine_ajax.xsl", "CMessageLog", &CMessageLog::CreateInstance,
     false},
    {"archives", kPageXslt, "archives.xsl", "CServerConfig", &CServerConfig::CreateInstance, true},
    {"archives_ajax", kPageXslt, "archives_ajax.xsl", "CServerConfig", &CServerConfig::CreateInstance, true},
    {"archiving", kPageXslt, "archiving.xsl", "CServerConfig", &CServerConfig::CreateInstance, true},
    {"archiving_ajax", kPageXslt, "archiving_ajax.xsl", "CServerConfig", &CServerConfig::CreateInstance, true},
    {"attachment_filtering", kPageXslt, "attachment_filtering.xsl", "CAttachmentFiltering",
     &CAttachmentFiltering::CreateInstance, true},
    {"attachment_filtering_ajax", kPageXslt, "attachment_filtering.xsl", "CAttachmentFiltering",
     &CAttachmentFiltering::CreateInstance, false},
    {"backup", kPageXslt, "backup.xsl", "CBurp", &CBurpPage::CreateInstance, true},
    {"bad_message_queue", kPageXslt, "bad_message_queue.xsl", "CMessageLog", &CMessageLog::CreateInstance, true},
    {"bad_message_queue_ajax", kPageXslt, "message_log_ajax.xsl", "CMessageLog", &CMessageLog::CreateInstance, true},
    {"bandwidth_throttling", kPageXslt, "bandwidth_throttling.xsl", "CBandwidthThrottling",
     &CBandwidthThrottling::CreateInstance, true},
    {"bandwidth_throttling_ajax", kPageXslt, "bandwidth_throttling.xsl", "CBandwidthThrottling",
     &CBandwidthThrottling::CreateInstance, false},
    {"batv", kPageXslt, "batv.xsl", "CBATVGUI", &CBATVGUI::CreateInstance, true},
    {"blank", kPageXslt, "blank.xsl", nullptr, nullptr, false},
    {"block_and_white_list_editor", kPageXslt, "block_and_white_list_editor.xsl", "CBlackWhite",
     &CBlackWhite::CreateInstance, false},
    {"block_and_white_lists", kPageXslt, "block_and_white_lists.xsl", "CBlackWhite", &CBlackWhite::CreateInstance,
     true},
    {"blocklist_actions", kPageXslt, "blocklist_actions.xsl", "CBlocklistActions", &CBlocklistActions::CreateInstance,
     true},
    {"blocklist_actions_ajax", kPageXslt, "blocklist_actions.xsl", "CBlocklistActions",
     &CBlocklistActions::CreateInstance, false},
    {"burp_post", kPageXslt, "burp_post.xsl", "CBurp", &CBurpPage::CreateInstance, false},
    {"callback_verification", kPageXslt, "callback_verification.xsl", "CCallbackVerification",
     &CCallbackVerification::CreateInstance, true},
    {"callback_verification_ajax", kPageXslt, "callback_verification.xsl", "CCallbackVerification",
     &CCallbackVerification::CreateInstance, false},
    {"config", kPageXslt, "config.xsl", "CSettingsEditor", &CSettingsEditor::CreateInstance, true},
    {"content_filter_condition", kPageXslt, "content_filter_condition.xsl", nullptr, nullptr, false},
    {"content_filter_list", kPageXslt, "content_filter_list.xsl", "CContentFilterGUI",
     &CContentFilterGUI::CreateInstance, true},
    {"content_filter_list_ajax", kPageXslt, "content_filter_list_ajax.xsl", "CContentFilterGUI",
     &CContentFilterGUI::CreateInstance, true},
    {"content_filter_rule", kPageXslt, "content_filter_rule.xsl", "CContentFilterGUI",
     &CContentFilterGUI::CreateInstance, false},
    {"custom_file", kPageXslt, "custom_file", "CCustomDomainStyling", &CCustomDomainStyling::CreateInstance, false},
    {"custom_style_editor", kPageXslt, "custom_style_editor.xsl", "CCustomDomainStyling",
     &CCustomDomainStyling::CreateInstance, false},
    {"dashboard", kPageXslt, "dashboard.xsl", "CStatusPage", &CStatusPage::CreateInstance, true},
    {"directories", kPageXslt, "directories.xsl", "CDirectories", &CDirectories::CreateInstance, true},
    {"disclaimer_edit", kPageXslt, "disclaimer_edit.xsl", "CDisclaimerGUI", &CDisclaimerGUI::CreateInstance, false},
    {"disclaimer_list", kPageXslt, "disclaimer_list.xsl", "CDisclaimerGUI", &CDisclaimerGUI::CreateInstance, true},
    {"diskspace", kPageXslt, "diskspace.xsl", "CServerConfig", &CServerConfig::CreateInstance, true},
    {"dk_dkim", kPageXslt, "dk_dkim.xsl", "CDKAndDKIM", &CDKAndDKIM::CreateInstance, true},
    {"dk_dkim_ajax", kPageXslt, "dk_dkim.xsl", "CDKAndDKIM", &CDKAndDKIM::CreateInstance, false},
    {"dnsbl", kPageXslt, "dnsbl.xsl", "CDNSBLGUI", &CDNSBLGUI::CreateInstance, true},
    {"dnsbl_host", kPageXslt, "dnsbl_host.xsl", "CDNSBLGUI", &CDNSBLGUI::CreateInstance, false},
    {"domain_auto_create", kPageXslt, "domain_auto_create.xsl", "CServerConfig", &CServerConfig::CreateInstance, true},
    {"domain_edit", kPageXslt, "domain_edit.xsl", "CDomain", &CDomain::CreateInstance, false},
    {"domain_import", kPageXslt, "domain_import.xsl", "CDomainImport", &CDomainImport::CreateInstance, false},
    {"domain_list", kPageXslt, "domain_list.xsl", "CDomain", &CDomain::CreateInstance, true},
    {"download", kPageXslt, "download.xsl", "CDownload", &CDownload::CreateInstance, false},
    {"dynamic_screening", kPageXslt, "dynamic_screening.xsl", "CDynamicScreening",
     &CDynamicScreening::CreateInstance, true},
    {"dynamic_screening_ajax", kPageXslt, "dynamic_screening_ajax.xsl", "CDynamicScreening",
     &CDynamicScreening::CreateInstance, false},
    {"greylisting", kPageXslt, "greylisting.xsl", "CGreylisting", &CGreylisting::CreateInstance, true},
    {"greylisting_ajax", kPageXslt, "greylisting.xsl", "CGreylisting", &CGreylisting::CreateInstance, false},
    {"holding_queue", kPageXslt, "holding_queue.xsl", "CMessageLog", &CMessageLog::CreateInstance, true},
    {"holding_queue_ajax", kPageXslt, "message_log_ajax.xsl", "CMessageLog", &CMessageLog::CreateInstance, true},
    {"http_config", kPageXslt, "http_config.xsl", "CHTTPSettings", &CHTTPSettings::CreateInstance, true},
    {"http_config_ajax", kPageXslt, "http_config.xsl", "CHTTPSettings", &CHTTPSettings::CreateInstance, false},
    {"ip_shield_editor", kPageXslt, "ip_shielding_editor.xsl", nullptr, nullptr, false},
    {"ip_shielding", kPageXslt, "ip_shielding.xsl", "CIPShielding", &CIPShielding::CreateInstance, true},
    {"ip_shielding_ajax", kPageXslt, "ip_shielding_ajax.xsl", "CIPShielding", &CIPShielding::CreateInstance, false},
    {"list_import", kPageXslt, "list_import.xsl", "CListImport", &CListImport::CreateInstance, false},
    {"local_spamd_config", kPageXslt, "local_spamd_config.xsl", "CLocalSpamDGUI", &CLocalSpamDGUI::CreateInstance,
     false},
    {"logfile_list", kPageXslt, "logfile_list.xsl", "CLogViewer", &CLogViewer::CreateInstance, true},
    {"logfile_view", kPageXslt, "logfile_view.xsl", "CLogViewer", &CLogViewer::CreateInstance, true},
    {"login", kPageXslt, "login.xsl", "CLogon", &CLogon::CreateInstance, false},
    {"logout", kPageXslt, "logout.xsl", nullptr, nullptr, false},
    {"logs_config", kPageXslt, "logs_config.xsl", "CLogViewer", &CLogViewer::CreateInstance, true},
    {"logs_landing", kPageXslt, "logs_landing.xsl", nullptr, nullptr, true},
    {"mail_server_edit", kPageXslt, "mail_server_edit.xsl", "CMailServer", &CMailServer::CreateInstance, false},
    {"mail_server_list", kPageXslt, "mail_server_list.xsl", "CMailServer", &CMailServer::CreateInstance, true},
    {"main", kPageXslt, "main.xsl", "CMainFrame", &CMainFrame::CreateInstance, false},
    {"message_download", kPageXslt, "download.xsl", "CMessageLog", &CMessageLog::CreateInstance, false},
    {"message_log", kPageXslt, "message_log.xsl", "CMessageLog", &CMessageLog::CreateInstance, true},
    {"message_log_ajax", kPageXslt, "message_log_ajax.xsl", "CMessageLog", &CMessageLog::CreateInstance, false},
    {"message_queue_landing", kPageXslt, "message_queue_landing.xsl", nullptr, nullptr, true},
    {"message_source", kPageXslt, "message_source.xsl", "CMessageLog", &CMessageLog::CreateInstance, false},
    {"myaccount", kPageXslt, "myaccount.xsl", "CStatusPage", &CStatusPage::CreateInstance, true},
    {"outbound_footer", kPageXslt, "outbound_footers.xsl", "COutboundFooters", &COutboundFooters::CreateInstance, true},
    {"outbound_footer_ajax", kPageXslt, "outbound_footers.xsl", "COutboundFooters", &COutboundFooters::CreateInstance,
     false},
    {"outbreak_protection", kPageXslt, "outbreak_protection.xsl", "COutbreakProtection",
     &COutbreakProtection::CreateInstance, true},
    {"pop_account_edit", kPageXslt, "pop_account_edit.xsl", "CPOPAccountGUI", &CPOPAccountGUI::CreateInstance, false},
    {"pop_accounts_list", kPageXslt, "pop_accounts_list.xsl", "CPOPAccountGUI", &CPOPAccountGUI::CreateInstance, true},
    {"quarantine", kPageXslt, "quarantine.xsl", "CMessageLog", &CMessageLog::CreateInstance, true},
    {"quarantine_ajax", kPageXslt, "quarantine_ajax.xsl", "CMessageLog", &CMessageLog::CreateInstance, false},
    {"quarantine_manager", kPageXslt, "quarantine_manager.xsl", "CQuarantineManager",
     &CQuarantineManager::CreateInstance, false},
    {"quarantine_options", kPageXslt, "quarantine_options.xsl", "CQuarantineOptions",
     &CQuarantineOptions::CreateInstance, true},
    {"quarantine_options_ajax", kPageXslt, "quarantine_options.xsl", "CQuarantineOptions",
     &CQuarantineOptions::CreateInstance, false},
    {"quarantine_rss", kPageXslt, "quarantine_rss.xsl", "CMessageLog", &CMessageLog::CreateInstance, false},
    {"relay_control", kPageXslt, "relay_control.xsl", "CRelayControl", &CRelayControl::CreateInstance, true},
    {"relay_control_ajax", kPageXslt, "relay_control.xsl", "CRelayControl", &CRelayControl::CreateInstance, false},
    {"remote_delivery", kPageXslt, "remote_delivery.xsl", "CServerConfig", &CServerConfig::CreateInstance, true},
    {"remote_message_queue", kPageXslt, "remote_message_queue.xsl", "CMessageLog", &CMessageLog::CreateInstance, true},
    {"remote_message_queue_ajax", kPageXslt, "message_log_ajax.xsl", "CMessageLog", &CMessageLog::CreateInstance, true},
    {"report_schdeuled_overview", kPageXslt, "report_schdeuled_overview.xsl", "CScheduledReportGUI",
     &CScheduledReportGUI::CreateInstance, true},
    {"reports", kPageXslt, "reports.xsl", "CReports", &CReports::CreateInstance, true},
    {"reports_landing", kPageXslt, "reports_landing.xsl", nullptr, nullptr, true},
    {"restore", kPageXslt, "restore.xsl", "CBurp", &CBurpPage::CreateInstance, true},
    {"restore_ajax", kPageXslt, "restore_ajax.xsl", "CBurp", &CBurpPage::CreateInstance, true},
    {"restore_progress", kPageXslt, "restore_progress.xsl", "CBurp", &CBurpPage::CreateInstance, false},
    {"reverse_lookups", kPageXslt, "reverse_lookups.xsl", "CReverseLookups", &CReverseLookups::CreateInstance, true},
    {"reverse_lookups_ajax", kPageXslt, "reverse_lookups.xsl", "CReverseLookups", &CReverseLookups::CreateInstance,
     false},
    {"rules_list", kPageXslt, "rules_list.xsl", "CRulesList", &CRulesList::CreateInstance, false},
    {"rules_list_ajax", kPageXslt, "rules_list_ajax.xsl", "CRulesList", &CRulesList::CreateInstance, false},
    {"security_landing", kPageXslt, "security_landing.xsl", nullptr, nullptr, true},
    {"senderid", kPageXslt, "senderid.xsl", "CSPFSenderID", &CSPFSenderID::CreateInstance, true},
    {"setup_landing", kPageXslt, "setup_landing.xsl", "CDomain", &CDomain::CreateInstance, true},
    {"sieve_editor", kPageXslt, "sieve_editor.xsl", "CSieveEditor", &CSieveEditor::CreateInstance, true},
    {"sign_messages", kPageXslt, "sign_messages.xsl", "CSignMessageGUI", &CSignMessageGUI::CreateInstance, true},
    {"sign_selector", kPageXslt, "sign_selector.xsl", "CSignMessageGUI", &CSignMessageGUI::CreateInstance, false},
    {"sign_view_key", kPageXslt, "sign_view_key.xsl", "CSignMessageGUI", &CSignMessageGUI::CreateInstance, false},
    {"smtp_authentication", kPageXslt, "smtp_authentication.xsl", "CSMTPAuthentication",
     &CSMTPAuthentication::CreateInstance, true},
    {"smtp_authentication_ajax", kPageXslt, "smtp_authentication.xsl", "CSMTPAuthentication",
     &CSMTPAuthentication::CreateInstance, false},
    {"smtp_config", kPageXslt, "smtp_config.xsl", "CServerConfig", &CServerConfig::CreateInstance, true},
    {"software_update", kPageXslt, "software_update.xsl", "CSoftwareUpdateGUI", &CSoftwareUpdateGUI::CreateInstance,
     true},
    {"software_update_details", kPageXslt, "software_update_details.xsl", "CSoftwareUpdateGUI",
     &CSoftwareUpdateGUI::CreateInstance, true},
    {"spam_scoring", kPageXslt, "spam_scoring.xsl", "CSpamScoring", &CSpamScoring::CreateInstance, true},
    {"spamd", kPageXslt, "spamd.xsl", "CSpamDGUI", &CSpamDGUI::CreateInstance, true},
    {"spf", kPageXslt, "spf.xsl", "CSPFSenderID", &CSPFSenderID::CreateInstance, true},
    {"spf_ajax", kPageXslt, "spf.xsl", "CSPFSenderID", &CSPFSenderID::CreateInstance, false},
    {"ssl_certificate", kPageXslt, "ssl_certificate.xsl", "CSSLCerts", &CSSLCerts::CreateInstance, false},
    {"ssl_certificate_ajax", kPageXslt, "ssl_config_ajax.xsl", "CSSLCerts", &CSSLCerts::CreateInstance, false},
    {"ssl_config", kPageXslt, "ssl_config.xsl", "CServerConfig", &CServerConfig::CreateInstance, true},
    {"ssl_config_ajax", kPageXslt, "ssl_config_ajax.xsl", "CSSLCerts", &CSSLCerts::CreateInstance, false},
    {"tarpitting", kPageXslt, "tarpitting.xsl", "CTarpitting", &CTarpitting::CreateInstance, true},
    {"uribl", kPageXslt, "uribl.xsl", "CURIBLGUI", &CURIBLGUI::CreateInstance, true},
    {"uribl_host", kPageXslt, "uribl_host.xsl", "CURIBLGUI", &CURIBLGUI::CreateInstance, false},
    {"user_edit", kPageXslt, "user_edit.xsl", "CUser", &CUser::CreateInstance, false},
    {"user_import", kPageXslt, "user_import.xsl", "CUserImport", &CUserImport::CreateInstance, true},
    {"user_list", kPageXslt, "user_list.xsl", "CUser", &CUser::CreateInstance, true},
    {"user_list_ajax", kPageXslt, "user_list_ajax.xsl", "CUser", &CUser::CreateInstance, false},
    {"user_options_config", kPageXslt, "user_options_config.xsl", "CUserRights", &CUserRights::CreateInstance, true},
    {"user_options_config_ajax", kPageXslt, "user_options_config.xsl", "CUserRights", &CUserRights::CreateInstance,
     false},
    {"user_settings", kPageXslt, "user_settings.xsl", "CUser", &CUser::CreateInstance, true},
    {"vbr", kPageXslt, "vbr.xsl", "CVBRGUI", &CVBRGUI::CreateInstance, true},
    {"verify_source_edit", kPageXslt, "verify_source_edit.xsl", "CAuthServer", &CAuthServer::CreateInstance, true},
    {"verify_source_list", kPageXslt, "verify_source_list.xsl", "CAuthServer", &CAuthServer::CreateInstance, true},
    {"view_message", kPageXslt, "view_message.xsl", "CMessageLog", &CMessageLog::CreateInstance, false},
    {"virus_checking", kPageXslt, "virus_checking.xsl", "CVirusChecking", &CVirusChecking::CreateInstance, true},
    {"virus_checking_ajax", kPageXslt, "virus_checking.xsl", "CVirusChecking", &CVirusChecking::CreateInstance, false},
    {"virus_updates", kPageXslt, "virus_updates.xsl", "CVirusUpdates", &CVirusUpdates::CreateInstance, true},
    {"virus_updates_ajax", kPageXslt, "virus_updates.xsl", "CVirusUpdates", &CVirusUpdates::CreateInstance, false},
    {"xmlrpc", kPageXmlRpc, nullptr, "CXmlRpc", &CreateXmlRpcPage, false},
};

} // namespace

const PageTableRow* PageTableRows(size_t& count) {
    count = std::size(kRows);
    return kRows;
}

void RegisterAllPages(PageRegistry& registry) {
    for (const PageTableRow& row : kRows) {
        PageDescriptor page;
        page.kind = row.kind;
        if (row.templateName) page.templateName = row.templateName;
        page.factory = row.factory;
        page.rememberPage = row.rememberPage;
        RegisterPage(registry, row.name, page);
    }
}
