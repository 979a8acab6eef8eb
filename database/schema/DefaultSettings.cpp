/*
 * Holds the settings a new database starts with and hands them out by three routes: as the raw
 * table, as values put into a settings map, and as database settings written together with such a
 * map. One constant table of section, name and text value feeds all three, so an edited or added
 * row reaches each of them. Folder paths and the two random antivirus download offsets take the
 * database route alone, since they depend on the installation root or on chance. The random
 * generator is the only changing state kept here, and each thread has its own.
 */
#include "database/schema/DefaultSettings.h"

#include "database/connection/DbUtilities.h"
#include "database/connection/SmtpDB.h"

#include <cstdio>
#include <iterator>
#include <random>

namespace {

// The section is needed to tell rows apart: AutoDelete stands under both Archiving and Backup.
// Values are text whatever they mean to their reader and are handed on as spelled here: TagSubject
// under CBV is "No" where other switches hold "NO", and FailScore under URIBL is the word "uribl"
// instead of a number. Values needed in more than one place are named constants.
// kDefaultFirstDomainName also names the first domain in WriteDefaultRows, so HeloDomainName and
// that row change together, and kDefaultVbrCertifier fills both VBRCertifiers and
// TrustedCertifiers.
const DefaultSetting kDefaultSettings[] = {
    // Archiving
    {"Archiving", "MsgRetentionAction", "1"},
    {"Archiving", "DeleteDays", "30"},
    {"Archiving", "DeleteMsgAfterDelivery", "YES"},
    {"Archiving", "DeleteMsgAfterDelete", "YES"},
    {"Archiving", "DeleteMsgAfterReject", "YES"},
    {"Archiving", "DeleteMsgAfterFailed", "YES"},
    {"Archiving", "DeleteIncompleteMsg", "YES"},
    {"Archiving", "MsgTScriptRetention", "0"},
    {"Archiving", "DeleteMsgTScriptDays", "14"},
    {"Archiving", "DeleteBandwidth", "YES"},
    {"Archiving", "DeleteBandwidthDays", "30"},
    {"Archiving", "AutoDelete", "NO"},
    {"Archiving", "AutoDeleteThreshold", "14"},
    // AttachmentFilter
    {"AttachmentFilter", "Block", ""},
    {"AttachmentFilter", "Quarantine", ""},
    {"AttachmentFilter", "EmailOnViolationOfBlock", "NO"},
    {"AttachmentFilter", "EmailOnViolationOfQuarantine", "NO"},
    // Backup
    {"Backup", "AutoBackup", "0"},
    {"Backup", "AutoExportDays", "1"},
    {"Backup", "AutoExportTime", "02:00"},
    {"Backup", "AutoBackupDays", "1"},
    {"Backup", "AutoBackupTime", "02:00"},
    {"Backup", "AutoDelete", "NO"},
    {"Backup", "AutoDeleteThreshold", "14"},
    // BandwidthThrottling
    {"BandwidthThrottling", "EnableInbound", "NO"},
    {"BandwidthThrottling", "EnableOutbound", "NO"},
    {"BandwidthThrottling", "InboundKBs", "10"},
    {"BandwidthThrottling", "OutboundKBs", "10"},
    {"BandwidthThrottling", "ExcludeDES", "NO"},
    {"BandwidthThrottling", "ExcludeAuth", "NO"},
    {"BandwidthThrottling", "ExcludeTrusted", "NO"},
    // BATV
    {"BATV", "Enable", "NO"},
    {"BATV", "Reject", "NO"},
    {"BATV", "AutoRotate", "YES"},
    {"BATV", "AutoRotateDays", "7"},
    {"BATV", "SaveOldKey", "YES"},
    {"BATV", "SaveOldKeyDays", "7"},
    {"BATV", "ExcludeDES", "YES"},
    {"BATV", "ExcludeAuth", "YES"},
    {"BATV", "ExcludeTrusted", "YES"},
    // BlocklistActions
    {"BlocklistActions", "BlocklistAction", "0"},
    {"BlocklistActions", "Disconnect", "NO"},
    {"BlocklistActions", "ExcludeAuth", "NO"},
    {"BlocklistActions", "ExcludeTrusted", "NO"},
    {"BlocklistActions", "ExcludeDES", "NO"},
    // CBV
    {"CBV", "Enable", "NO"},
    {"CBV", "UseVrfy", "YES"},
    {"CBV", "TryNullFromFirst", "YES"},
    {"CBV", "FromAddress", "postmaster"},
    {"CBV", "FailAction", "1"},
    {"CBV", "TagSubject", "No"},
    {"CBV", "SubjectTag", "*** CBV ***"},
    {"CBV", "AddFailScore", "YES"},
    {"CBV", "FailScore", "1.0"},
    {"CBV", "ExcludeTrusted", "YES"},
    {"CBV", "ExcludeAuth", "YES"},
    {"CBV", "ExcludeOutbound", "YES"},
    {"CBV", "OnError", "0"},
    // Database
    {"Database", "Version", "54"},
    // Disk
    {"Disk", "LowDiskThreshold", "10000"},
    {"Disk", "AutoShutdownThreshold", "1000"},
    {"Disk", "CheckForLowDisk", "YES"},
    {"Disk", "SendLowDiskWarning", "YES"},
    {"Disk", "LowDiskAutoShutdown", "YES"},
    // DNSBlacklist
    {"DNSBlacklist", "Enable", "YES"},
    {"DNSBlacklist", "FailAction", "0"},
    {"DNSBlacklist", "TagSubject", "No"},
    {"DNSBlacklist", "SubjectTag", "*** SPAM ***"},
    {"DNSBlacklist", "AddFailScore", "YES"},
    {"DNSBlacklist", "FailScore", "5.0"},
    {"DNSBlacklist", "ExcludeTrusted", "YES"},
    {"DNSBlacklist", "ExcludeAuth", "YES"},
    {"DNSBlacklist", "ExcludeDES", "YES"},
    // DNSBlacklistOptions
    {"DNSBlacklistOptions", "SendMessage", "YES"},
    {"DNSBlacklistOptions", "StopOnFirstMatch", "YES"},
    {"DNSBlacklistOptions", "CheckReceived", "NO"},
    {"DNSBlacklistOptions", "ReceivedSMTPCount", "0"},
    {"DNSBlacklistOptions", "ReceivedSMTPSkipFirst", "0"},
    {"DNSBlacklistOptions", "ReceivedSMTPSkipLast", "0"},
    {"DNSBlacklistOptions", "OnError", "0"},
    // Domain
    {"Domain", "HeloDomainName", kDefaultFirstDomainName},
    {"Domain", "SmtpIn", "25"},
    {"Domain", "SmtpInSSL", "465"},
    {"Domain", "SmtpInAuth", "587"},
    {"Domain", "SmtpIPs", ""},
    {"Domain", "ReceiveThreadPool", "100"},
    {"Domain", "SendThreadPool", "30"},
    {"Domain", "PopThreadPool", "5"},
    {"Domain", "DefaultDomainID", "1"},
    {"Domain", "AutoCreate", "NO"},
    // DomainKeys
    {"DomainKeys", "EnableDKChecking", "YES"},
    {"DomainKeys", "EnableDKIMChecking", "YES"},
    {"DomainKeys", "FailAction", "2"},
    {"DomainKeys", "TagSubject", "No"},
    {"DomainKeys", "SubjectTag", "*** FRAUD ***"},
    {"DomainKeys", "AddFailScore", "YES"},
    {"DomainKeys", "FailScore", "3.0"},
    {"DomainKeys", "PassScore", "0.0"},
    {"DomainKeys", "ExcludeTrusted", "YES"},
    {"DomainKeys", "ExcludeAuth", "YES"},
    {"DomainKeys", "ExcludeDES", "YES"},
    // DKDKIM
    {"DKDKIM", "DKIMSignWithBodyLengthTag", "NO"},
    {"DKDKIM", "DKIMSignWithQueryMethod", "YES"},
    {"DKDKIM", "DKIMSignWithTimeStamp", "YES"},
    {"DKDKIM", "DKIMHash", "1"},
    {"DKDKIM", "DKIMSignWithCopiedHeaders", "NO"},
    {"DKDKIM", "DKIMSignatureTTL", "7"},
    {"DKDKIM", "DKIMHeaderCanon", "1"},
    {"DKDKIM", "DKIMBodyCanon", "1"},
    {"DKDKIM", "DKIMBodyHash", "2"},
    {"DKDKIM", "DKIMVerifyHonorBodyLengthTag", "NO"},
    {"DKDKIM", "DKIMHonorADSP", "YES"},
    {"DKDKIM", "DKIMVerifySubjectIsRequired", "NO"},
    {"DKDKIM", "KeyBitSize", "1024"},
    {"DKDKIM", "SimpleCanon", "NO"},
    {"DKDKIM", "OnError", "0"},
    // DynamicScreen
    {"DynamicScreen", "Enable", "YES"},
    {"DynamicScreen", "ScreeningInterval", "10"},
    {"DynamicScreen", "ConnectionThreshold", "10"},
    {"DynamicScreen", "ConnectionInterval", "5"},
    {"DynamicScreen", "BadRcptThreshold", "10"},
    {"DynamicScreen", "BadAuthThreshold", "3"},
    {"DynamicScreen", "CloseOnRcptError", "YES"},
    {"DynamicScreen", "ExcludeTrusted", "YES"},
    {"DynamicScreen", "ExcludeAuth", "YES"},
    {"DynamicScreen", "ExcludeDES", "YES"},
    {"DynamicScreen", "ScreenConnections", "NO"},
    {"DynamicScreen", "ScreenFailedAuth", "YES"},
    // GreyListing
    {"GreyListing", "EnableGreylisting", "NO"},
    {"GreyListing", "RefuseInterval", "15"},
    {"GreyListing", "PassInterval", "10"},
    {"GreyListing", "NoIP", "NO"},
    {"GreyListing", "NoIPSPF", "YES"},
    {"GreyListing", "ExcludeTrusted", "YES"},
    {"GreyListing", "ExcludeAuth", "YES"},
    {"GreyListing", "ExcludeDES", "YES"},
    // HTTP
    {"HTTP", "HttpIn", "4000"},
    {"HTTP", "HttpsIn", "4443"},
    {"HTTP", "HttpIPs", ""},
    {"HTTP", "HTTPThreadPool", "5"},
    {"HTTP", "EnableSessionTimeout", "YES"},
    {"HTTP", "SessionTimeout", "15"},
    {"HTTP", "HostName", ""},
    // IpShield
    {"IpShield", "Enable", "YES"},
    {"IpShield", "ExcludeLocal", "NO"},
    // Logs
    {"Logs", "LogLevel", "2"},
    {"Logs", "LogByDay", "YES"},
    {"Logs", "DailyLogs", "NO"},
    {"Logs", "LogFileName", "Quillmere.log"},
    {"Logs", "SeparateLog", "YES"},
    {"Logs", "LogChildInfo", "NO"},
    {"Logs", "LimitFileSize", "NO"},
    {"Logs", "MaxSize", "52428800"},
    {"Logs", "LimitRollOverFiles", "YES"},
    {"Logs", "AutoBackupCount", "10"},
    {"Logs", "ArchiveLogs", "YES"},
    {"Logs", "ArchiveAge", "14"},
    {"Logs", "DeleteZips", "NO"},
    {"Logs", "DeleteZipsAfterDays", "90"},
    {"Logs", "OverwriteLogs", "NO"},
    // OutbreakProtection
    {"OutbreakProtection", "ManualCaching", "0"},
    {"OutbreakProtection", "MaxScanSize", "0"},
    {"OutbreakProtection", "VODCacheMaxEntries", "10000"},
    {"OutbreakProtection", "ClassCacheMaxEntries", "10000"},
    {"OutbreakProtection", "OnError", "0"},
    // OutbreakProtectionExclusions
    {"OutbreakProtectionExclusions", "ExcludeTrusted", "YES"},
    {"OutbreakProtectionExclusions", "ExcludeAuth", "YES"},
    {"OutbreakProtectionExclusions", "ExcludeDES", "YES"},
    // OutbreakProtectionSpam
    {"OutbreakProtectionSpam", "Enable", "YES"},
    {"OutbreakProtectionSpam", "FailAction", "0"},
    {"OutbreakProtectionSpam", "TagSubject", "No"},
    {"OutbreakProtectionSpam", "SubjectTag", "*** SPAM ***"},
    {"OutbreakProtectionSpam", "AddFailScore", "YES"},
    {"OutbreakProtectionSpam", "FailScore", "5.5"},
    // OutbreakProtectionPotentialSpam
    {"OutbreakProtectionPotentialSpam", "FailAction", "0"},
    {"OutbreakProtectionPotentialSpam", "TagSubject", "No"},
    {"OutbreakProtectionPotentialSpam", "SubjectTag", "*** POTENTIAL SPAM ***"},
    {"OutbreakProtectionPotentialSpam", "AddFailScore", "YES"},
    {"OutbreakProtectionPotentialSpam", "FailScore", "2.0"},
    // OutbreakProtectionBulk
    {"OutbreakProtectionBulk", "FailAction", "0"},
    {"OutbreakProtectionBulk", "TagSubject", "No"},
    {"OutbreakProtectionBulk", "SubjectTag", "*** BULK ***"},
    {"OutbreakProtectionBulk", "AddFailScore", "YES"},
    {"OutbreakProtectionBulk", "FailScore", "3.0"},
    // OutbreakProtectionVirus
    {"OutbreakProtectionVirus", "Enable", "YES"},
    {"OutbreakProtectionVirus", "OnVirusAction", "0"},
    {"OutbreakProtectionVirus", "ExcludeTrusted", "NO"},
    {"OutbreakProtectionVirus", "ExcludeDES", "NO"},
    // OutbreakProtectionProxy
    {"OutbreakProtectionProxy", "ProxyServerAddress", ""},
    {"OutbreakProtectionProxy", "ProxyPort", "80"},
    {"OutbreakProtectionProxy", "ProxyAuth", "BASIC"},
    {"OutbreakProtectionProxy", "ProxyUserName", ""},
    {"OutbreakProtectionProxy", "ProxyPassword", ""},
    {"OutbreakProtectionProxy", "ProxyAccess", "0"},
    {"OutbreakProtectionProxy", "ProxyUserDomain", ""},
    // Quarantine
    {"Quarantine", "HoldMsgs", "YES"},
    {"Quarantine", "ReportInterval", "1"},
    {"Quarantine", "TagSubject", "YES"},
    {"Quarantine", "SubjectTag", "*** SPAM ***"},
    {"Quarantine", "AddHeader", "YES"},
    {"Quarantine", "Header", "X-Spam-Flag: YES"},
    {"Quarantine", "ReportHours", "4"},
    // RelayControl
    {"RelayControl", "RefuseToRelayMail", "YES"},
    {"RelayControl", "RelayIfDES", "YES"},
    {"RelayControl", "ValidateLocalSender", "YES"},
    {"RelayControl", "VLSUnlessToLocal", "YES"},
    {"RelayControl", "VLSUnlessAuth", "YES"},
    {"RelayControl", "VLSUnlessTrusted", "NO"},
    {"RelayControl", "ValidateSender", "YES"},
    {"RelayControl", "VSUnlessDES", "YES"},
    {"RelayControl", "VSUnlessAuth", "YES"},
    {"RelayControl", "VSUnlessTrusted", "NO"},
    // RemoteDelivery
    {"RemoteDelivery", "UseSmartHost", "NO"},
    {"RemoteDelivery", "SmartHostServer", ""},
    {"RemoteDelivery", "SmartHostPort", "25"},
    {"RemoteDelivery", "RequireAuth", "NO"},
    {"RemoteDelivery", "AuthLogon", ""},
    {"RemoteDelivery", "AuthPassword", ""},
    {"RemoteDelivery", "FirstHourPeriod", "5"},
    {"RemoteDelivery", "RetryPeriod", "240"},
    {"RemoteDelivery", "FailDays", "5"},
    // ReverseLookup
    {"ReverseLookup", "InsertLookupHeader", "YES"},
    {"ReverseLookup", "IPLookup", "YES"},
    {"ReverseLookup", "PTRExcludeAUTH", "NO"},
    {"ReverseLookup", "PTRExcludeTrusted", "NO"},
    {"ReverseLookup", "PTRExcludeDES", "YES"},
    {"ReverseLookup", "PTRCloseOnNoMatch", "NO"},
    {"ReverseLookup", "PTRCloseOnNoneFound", "NO"},
    {"ReverseLookup", "HeloLookup", "YES"},
    {"ReverseLookup", "HeloExcludeAUTH", "NO"},
    {"ReverseLookup", "HeloExcludeTrusted", "NO"},
    {"ReverseLookup", "HeloExcludeDES", "YES"},
    {"ReverseLookup", "HeloCloseIfForged", "NO"},
    {"ReverseLookup", "HeloRefuse", "NO"},
    {"ReverseLookup", "Helo501", "NO"},
    {"ReverseLookup", "HeloShutdown", "NO"},
    {"ReverseLookup", "MailLookup", "YES"},
    {"ReverseLookup", "MailExcludeAUTH", "NO"},
    {"ReverseLookup", "MailExcludeTrusted", "NO"},
    {"ReverseLookup", "MailExcludeDES", "YES"},
    {"ReverseLookup", "MailCloseIfForged", "NO"},
    {"ReverseLookup", "MailRefuse", "YES"},
    {"ReverseLookup", "MailShutdown", "NO"},
    {"ReverseLookup", "Mail501", "NO"},
    {"ReverseLookup", "OnError", "0"},
    // Setup
    {"Setup", "Language", "en"},
    {"Setup", "Country", "us"},
    // ScheduledReports
    {"ScheduledReports", "OverviewGlobalAdmins", "NO"},
    {"ScheduledReports", "OverviewDomainAdmins", "NO"},
    // Service
    {"Service", "Name", "Quillmere"},
    {"Service", "RunAsService", "YES"},
    // Signing
    {"Signing", "VBRCertifiers", kDefaultVbrCertifier},
    // SMTPAuthentication
    {"SMTPAuthentication", "ForceAUTH", "NO"},
    {"SMTPAuthentication", "ForceAUTHExemptLocal", "NO"},
    {"SMTPAuthentication", "ForceAUTHExemptDES", "YES"},
    {"SMTPAuthentication", "AuthMustMatch", "NO"},
    {"SMTPAuthentication", "Reserved", "postmaster,webmaster,abuse"},
    {"SMTPAuthentication", "ForceAUTHReserved", "YES"},
    // SpamD
    {"SpamD", "EnableSpamD", "YES"},
    {"SpamD", "OnScoreAppendQMScore", "YES"},
    {"SpamD", "RejectMessageOnScore", "NO"},
    {"SpamD", "RejectionScore", "12.0"},
    {"SpamD", "QuarantineOnScore", "NO"},
    {"SpamD", "QuarantineScore", "5.0"},
    {"SpamD", "MessageSizeLimit", "100"},
    {"SpamD", "ExcludeTrusted", "YES"},
    {"SpamD", "ExcludeAuth", "YES"},
    {"SpamD", "ExcludeDES", "YES"},
    // SpamDConfig
    {"SpamDConfig", "LocalSpamD", "YES"},
    {"SpamDConfig", "Host", ""},
    {"SpamDConfig", "Port", "783"},
    {"SpamDConfig", "AutoUpdate", "1"},
    {"SpamDConfig", "UpdateHours", "4"},
    {"SpamDConfig", "SAUpdate", "YES"},
    {"SpamDConfig", "EnableBayes", "YES"},
    {"SpamDConfig", "BayesMinHam", "200"},
    {"SpamDConfig", "BayesMinSpam", "200"},
    {"SpamDConfig", "BayesLearning", "1"},
    {"SpamDConfig", "LearnHours", "4"},
    {"SpamDConfig", "LearnSizeLimit", "YES"},
    {"SpamDConfig", "LearnSizeLimitBytes", "50000"},
    {"SpamDConfig", "BayesAutoLearn", "NO"},
    {"SpamDConfig", "AutoHamScore", "0.1"},
    {"SpamDConfig", "BayesLearnHamOutOnly", "NO"},
    {"SpamDConfig", "AutoSpamScore", "12.0"},
    {"SpamDConfig", "BayesLearnSpamInOnly", "NO"},
    {"SpamDConfig", "BayesExpireTokens", "YES"},
    {"SpamDConfig", "MaxBayesTokens", "150000"},
    {"SpamDConfig", "MaxThreads", "5"},
    {"SpamDConfig", "MaxChildren", "200"},
    {"SpamDConfig", "SemaphoreTimeout", "5000"},
    {"SpamDConfig", "ShowWindow", "NO"},
    {"SpamDConfig", "Debug", "NO"},
    {"SpamDConfig", "UpdateURL", kDefaultSpamRuleUpdateUrl},
    {"SpamDConfig", "UpdateVersion", "0"},
    {"SpamDConfig", "OnError", "0"},
    {"SpamDConfig", "SpamLearnAddress", "SpamLearn"},
    {"SpamDConfig", "HamLearnAddress", "NonSpamLearn"},
    // SpamScoring
    {"SpamScoring", "Enable", "YES"},
    {"SpamScoring", "ExcludeTrusted", "YES"},
    {"SpamScoring", "ExcludeAuth", "YES"},
    {"SpamScoring", "ExcludeDES", "YES"},
    {"SpamScoring", "RejectMessageOnScore", "YES"},
    {"SpamScoring", "RejectionScore", "12.0"},
    {"SpamScoring", "QuarantineOnScore", "YES"},
    {"SpamScoring", "QuarantineScore", "5.0"},
    {"SpamScoring", "TagOnScore", "NO"},
    {"SpamScoring", "TagScore", "5.0"},
    {"SpamScoring", "SubjectTag", "*** SPAM ***"},
    // Special
    {"Special", "ESMTPAllowed", "YES"},
    {"Special", "AllowVRFY", "NO"},
    {"Special", "AllowPlainTextPasswords", "NO"},
    {"Special", "UseCramMD5", "YES"},
    {"Special", "HideSizeParms", "NO"},
    {"Special", "SMTPComplianceCheck", "NO"},
    {"Special", "MaxRCPTCount", "100"},
    {"Special", "MaxSMTPMessageSize", "0"},
    {"Special", "EmergencyCutoff", "0"},
    {"Special", "MaxHopCount", "20"},
    {"Special", "BodyTestMaxBytes", "100"},
    {"Special", "BodyTestFileSize", "25"},
    {"Special", "BodyTestMaxDepth", "16"},
    {"Special", "BodyTestMaxFiles", "1000"},
    // SPF
    {"SPF", "Enable", "YES"},
    {"SPF", "PassScore", "0.0"},
    {"SPF", "ExcludeAuth", "YES"},
    {"SPF", "ExcludeDES", "YES"},
    {"SPF", "ExcludeTrusted", "YES"},
    {"SPF", "OnError", "0"},
    // SPFHardFail
    {"SPFHardFail", "FailAction", "2"},
    {"SPFHardFail", "TagSubject", "No"},
    {"SPFHardFail", "SubjectTag", "*** FRAUD ***"},
    {"SPFHardFail", "AddFailScore", "YES"},
    {"SPFHardFail", "FailScore", "5.0"},
    // SPFSoftFail
    {"SPFSoftFail", "FailAction", "0"},
    {"SPFSoftFail", "TagSubject", "No"},
    {"SPFSoftFail", "SubjectTag", "*** FRAUD ***"},
    {"SPFSoftFail", "AddFailScore", "YES"},
    {"SPFSoftFail", "FailScore", "2.0"},
    // SenderID
    {"SenderID", "Enable", "YES"},
    {"SenderID", "PassScore", "0.0"},
    {"SenderID", "ExcludeAuth", "YES"},
    {"SenderID", "ExcludeTrusted", "YES"},
    {"SenderID", "ExcludeDES", "YES"},
    {"SenderID", "OnError", "0"},
    // SenderIDHardFail
    {"SenderIDHardFail", "FailAction", "2"},
    {"SenderIDHardFail", "TagSubject", "No"},
    {"SenderIDHardFail", "SubjectTag", "*** FRAUD ***"},
    {"SenderIDHardFail", "AddFailScore", "YES"},
    {"SenderIDHardFail", "FailScore", "5.0"},
    // SenderIDSoftFail
    {"SenderIDSoftFail", "FailAction", "0"},
    {"SenderIDSoftFail", "TagSubject", "No"},
    {"SenderIDSoftFail", "SubjectTag", "*** FRAUD ***"},
    {"SenderIDSoftFail", "AddFailScore", "YES"},
    {"SenderIDSoftFail", "FailScore", "2.0"},
    // SPFSenderIDOptions
    {"SPFSenderIDOptions", "InsertSPFHeader", "YES"},
    {"SPFSenderIDOptions", "NoReceivedHeaderOnNone", "YES"},
    {"SPFSenderIDOptions", "SPFRetaskSPF1", "YES"},
    // SSLTLS
    {"SSLTLS", "EnableSSL", "NO"},
    {"SSLTLS", "SendWithSTARTTLS", "NO"},
    // URIBL
    {"URIBL", "Enable", "YES"},
    {"URIBL", "FailAction", "0"},
    {"URIBL", "TagSubject", "No"},
    {"URIBL", "SubjectTag", "*** SPAM ***"},
    {"URIBL", "AddFailScore", "YES"},
    {"URIBL", "FailScore", "uribl"},
    {"URIBL", "ExcludeAuth", "YES"},
    {"URIBL", "ExcludeTrusted", "YES"},
    {"URIBL", "ExcludeDES", "YES"},
    {"URIBL", "OnError", "0"},
    // Tarpit
    {"Tarpit", "Enable", "YES"},
    {"Tarpit", "Threshold", "5"},
    {"Tarpit", "Interval", "10"},
    {"Tarpit", "EHLODelay", "0"},
    {"Tarpit", "Scale", "1.0"},
    {"Tarpit", "EHLODelayExemptAuth", "YES"},
    {"Tarpit", "ExcludeTrusted", "YES"},
    {"Tarpit", "ExcludeAuth", "YES"},
    {"Tarpit", "ExcludeDES", "YES"},
    // Timeouts
    {"Timeouts", "Connect", "30"},
    {"Timeouts", "Protocol", "300"},
    {"Timeouts", "UserCache", "5"},
    {"Timeouts", "UserCacheDelete", "24"},
    {"Timeouts", "UserCacheReVerify", "24"},
    {"Timeouts", "ExternalMailRcpts", "24"},
    // Updates
    {"Updates", "CheckForUpdates", "YES"},
    {"Updates", "NewestKnownVersion", ""},
    {"Updates", "NewestKnownVersionVT", ""},
    {"Updates", "AlertedVersion", ""},
    {"Updates", "AlertedVersionVT", ""},
    {"Updates", "ReadMeURL", ""},
    {"Updates", "ReadMeURLVT", ""},
    // UserRights
    {"UserRights", "AllowPasswordModification", "YES"},
    {"UserRights", "AllowManageQuarantine", "YES"},
    {"UserRights", "AllowQuarantineConfig", "YES"},
    {"UserRights", "AllowViewMsgLog", "YES"},
    {"UserRights", "AllowDisableSpamFilter", "YES"},
    {"UserRights", "AllowLostPasswordLink", "YES"},
    // UserOptions
    {"UserOptions", "AutoExemptOutbound", "YES"},
    {"UserOptions", "ItemsPerPage", "50"},
    {"UserOptions", "SendWelcomeMsg", "NO"},
    // VBR
    {"VBR", "VBRSign", "NO"},
    {"VBR", "VBRVerify", "YES"},
    {"VBR", "TrustedCertifiers", kDefaultVbrCertifier},
    {"VBR", "ExcludeOutbound", "YES"},
    {"VBR", "OnCertifiedAction", "0"},
    {"VBR", "CertifiedAppendScore", "-3.0"},
    {"VBR", "OnError", "0"},
    // VirusPlugins
    {"VirusPlugins", "EnableClamAV", "YES"},
    {"VirusPlugins", "EnableKLAV", "YES"},
    // VirusScanning
    {"VirusScanning", "Enable", "YES"},
    {"VirusScanning", "OnVirusAction", "0"},
    {"VirusScanning", "AttemptClean", "YES"},
    {"VirusScanning", "QuarantineUnscannableMessages", "YES"},
    {"VirusScanning", "ExcludeTrusted", "NO"},
    {"VirusScanning", "ExcludeAuth", "NO"},
    {"VirusScanning", "ExcludeDES", "NO"},
    {"VirusScanning", "OnError", "1"},
    // VirusUpdates
    {"VirusUpdates", "EnableAutomaticUpdates", "YES"},
    {"VirusUpdates", "AutoUpdateInterval", "Hourly"},
};

// Working folders, each below the installation root.
const DefaultSetting kDirectories[] = {
    {"Directories", "LogFiles", "Logs/"},
    {"Directories", "Inbound", "Queues/Inbound/"},
    {"Directories", "Attachments", "Attachments/"},
    {"Directories", "Templates", "Templates/"},
    {"Directories", "Temp", "Temp/"},
    {"Directories", "Backup", "Backup/"},
    {"Directories", "Archive", "Archive/"},
    {"Directories", "BayesHam", "Bayesian Learning/Non-Spam/"},
    {"Directories", "BayesSpam", "Bayesian Learning/Spam/"},
};

// Installations spread their antivirus downloads over the hour and the day;
// the numbers need no cryptographic quality.
int NextRandom(int modulus) {
    // The generator is seeded on a thread's first call and then carried on from call to call.
    // Threads need no lock between them, and the hour and minute of a daily offset are successive
    // numbers of one sequence. A fixed seed in its place would give every installation the same
    // offsets and so defeat the spreading.
    thread_local std::minstd_rand generator{std::random_device{}()};
    // The modulus must be above zero: zero would divide by zero, and a negative number would turn
    // into a huge unsigned one. The result runs from 0 to modulus - 1, so a draw of 125 with
    // modulus 60 gives 5. The cast keeps the remainder in unsigned arithmetic like the generator's
    // own numbers, and the result fits an int because it is below the modulus. The generator's
    // range is not an exact multiple of 60, so some results are very slightly more frequent, which
    // does not matter for spreading downloads.
    return static_cast<int>(generator() % static_cast<unsigned>(modulus));
}

} // namespace

// Gives other files read access to the table, which is itself confined to this file by the unnamed
// namespace. The number of rows goes out through count, because a plain pointer does not carry the
// length of the array and no marker row closes the table. count is written without a check, so it
// must not be null. The nine folders and the two offsets are not part of the table: a database
// filled by WriteDefaultSettings is given eleven settings that a caller will not find here.
const DefaultSetting* DefaultSettingsTable(std::size_t* count) {
    *count = std::size(kDefaultSettings);
    // The array has static storage, so the pointer stays valid for the whole run and the caller
    // must not free it.
    return kDefaultSettings;
}

// Puts the default table into a settings map without a database. Nothing here clears the map
// first, so a caller that wants the defaults alone has to pass an empty one. Folders and update
// offsets are left out, just as they are from the map that WriteDefaultSettings fills; both
// functions pass the same rows to SetSectionValue in the same order.
void AddDefaultSettings(SettingsSectionMap& sections) {
    // Rows are set in table order, so of two rows with the same section and name the later one
    // would be set last. Keep each pair in the table once, or the result hangs on the order of the
    // rows.
    for (const DefaultSetting& row : kDefaultSettings) SetSectionValue(sections, row.section, row.name, row.value);
}

// Gives a minute within the hour as two digits, "00" to "59". Each call draws anew, so a caller
// that needs the same value again has to keep the result.
std::string RandomHourlyOffset() {
    char text[8];
    // The padding keeps the width constant: a draw of 7 becomes "07". Two digits and the closing
    // null take three of the eight bytes, and snprintf would cut the text short rather than write
    // past the buffer.
    std::snprintf(text, sizeof text, "%02d", NextRandom(60));
    // The return type turns the local array into a std::string, so the caller gets its own copy
    // and not a pointer into a buffer that ends with this call.
    return text;
}

// Gives a time of day from "00:00" to "23:59", in the same form as the fixed times in the table,
// such as "02:00" for AutoExportTime. It does not build on RandomHourlyOffset, so the minutes of
// the two offsets are unrelated.
std::string RandomDailyOffset() {
    // Drawing in a statement of its own fixes the order, hour first. C++ does not fix the order in
    // which function arguments are evaluated, so two draws placed inside the snprintf call could
    // be made either way round.
    const int hour = NextRandom(24);
    // The minute has its own draw, which leaves 24 x 60 = 1440 possible times. Taking both parts
    // from a single number would tie the minute to the hour and allow fewer of them.
    const int minute = NextRandom(60);
    char text[8];
    // Hour 7 and minute 5 give "07:05". The moduli above hold both numbers to two digits, so the
    // text is five characters long and takes six of the eight bytes with its closing null. A wider
    // format would need a larger buffer, or snprintf would cut it short.
    std::snprintf(text, sizeof text, "%02d:%02d", hour, minute);
    return text;
}

// Works in three steps: the table, the folders, the offsets. Table rows go to both the database
// and sections, the other two steps to the database alone. installRoot must already end in a
// slash, because nothing is put between it and a folder name; WriteSchemaDefaults sees to that
// before the call. No exception is caught here, so one thrown by a write skips all later settings
// and can leave sections partly filled. The map stays with the caller, and WriteSchemaDefaults
// releases it with FreeSettingsSections after the rules are generated.
void WriteDefaultSettings(CSmtpDB& db, const std::string& installRoot, SettingsSectionMap& sections) {
    // The pointer is dereferenced without a check, so db must already have a database handle when
    // this is called. The same reference serves every write below.
    fb::Database& handle = *db.Handle();
    // One pass fills both targets from the same row, so the rules that WriteSchemaDefaults has
    // generated from sections start from the same values that were written to the database. Two
    // separate lists could drift apart.
    for (const DefaultSetting& row : kDefaultSettings) {
        // The database comes first: if this write throws, the row has not been added to sections,
        // so the map holds no value whose write failed.
        PutGlobalSetting(handle, row.section, row.name, row.value);
        // WriteSchemaDefaults hands this map to regenerateAll. A new default that a rule depends
        // on must therefore be a row of the table; written to the database by a separate call, as
        // the offsets are, it would be missing from the map.
        SetSectionValue(sections, row.section, row.name, row.value);
    }
    // With installRoot "/srv/mail/", Inbound becomes "/srv/mail/Queues/Inbound/"; without the
    // closing slash it would become "/srv/mailQueues/Inbound/". The folder values end in a slash
    // themselves, and a new one should too, so that all of them have the same form. What is stored
    // is the full path, not the part below the root, so moving the installation later means
    // changing these settings as well. The loop itself only passes on text and makes no folders on
    // disk.
    for (const DefaultSetting& row : kDirectories)
        PutGlobalSetting(handle, row.section, row.name, installRoot + row.value);
    // Offsets are drawn at each call, so a second call for the same database would most likely
    // pass on other times. A row in kDefaultSettings could not do this, since it would give every
    // installation the same value; this is also why neither DefaultSettingsTable nor
    // AddDefaultSettings supplies them.
    PutGlobalSetting(handle, "VirusUpdates", "HourlyOffset", RandomHourlyOffset());
    // Drawn apart from HourlyOffset, so the pair may well be "41" and "07:05". Both are written
    // whatever AutoUpdateInterval says, which the table starts at "Hourly", so an offset of either
    // kind is already there if the interval is changed later.
    PutGlobalSetting(handle, "VirusUpdates", "DailyOffset", RandomDailyOffset());
}
