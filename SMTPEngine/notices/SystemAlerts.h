#pragma once
// Mails the system writes to administrators and new users: alerts to every
// global administrator, the new-version alert and the welcome message.
#include <string>

class CSmtpDB;
class CSystemMessageQueue;
class CXmlDocument;
struct UserRecord;

// One alert per global administrator with an e-mail address; logs the
// subject of the last alert queued (text 1738), or, when none was queued,
// that the alert was not sent. Each mail is built through `messages`, the
// program's queue.
void SendAlertToAdmins(CSmtpDB& db, const CSystemMessageQueue& messages, const CXmlDocument& document,
                       const std::string& templateName);
void SendUpdateAlert(const std::string& version, CSmtpDB& db, const CSystemMessageQueue& messages, bool addOn);
void SendWelcomeMessage(const UserRecord& user, CSmtpDB& db, const CSystemMessageQueue& messages);
