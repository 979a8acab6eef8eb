#pragma once
// Mails the system writes to administrators and new users: alerts to every
// global administrator, the new-version alert and the welcome message.
#include <string>

class CSmtpDB;
class CXmlDocument;
struct UserRecord;

// One alert per global administrator with an e-mail address; logs the
// subject of the last alert queued (text 1738), or, when none was queued,
// that the alert was not sent.
void SendAlertToAdmins(CSmtpDB& db, const CXmlDocument& document, const std::string& templateName);
void SendUpdateAlert(const std::string& version, CSmtpDB& db, bool addOn);
void SendWelcomeMessage(const UserRecord& user, CSmtpDB& db);
