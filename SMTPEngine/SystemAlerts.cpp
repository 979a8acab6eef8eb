/*
 * Builds an XML document for each kind of mail and hands it, with a stylesheet name, to
 * QueueSystemMessage. An update alert passes through SendAlertToAdmins, which queues the same
 * document once per administrator, while a welcome message goes straight to the new user's own
 * address.
 */
#include "SMTPEngine/SystemAlerts.h"

#include "SMTPEngine/MaintenanceLog.h"
#include "database/connection/Records.h"
#include "database/directory/Administrators.h"
#include "foundation/files/Utils.h"
#include "foundation/xml/XmlDocument.h"
#include "services/SystemMessage.h"

#include <vector>

void SendAlertToAdmins(CSmtpDB& db, const CXmlDocument& document, const std::string& templateName) {
    std::vector<AdministratorRecord> admins;
    // When the list can't be read, nothing is queued and nothing is logged.
    if (!GetAdminList(db, 0, admins)) return;
    std::string lastSubject;
    for (const AdministratorRecord& admin : admins) {
        if (admin.Email.empty()) continue;
        std::string subject;
        // A failure doesn't end the loop: if the first of two succeeds and the second fails, the
        // first one's subject is logged.
        if (QueueSystemMessage(db, admin.Email, templateName, document, subject)) lastSubject = subject;
    }
    LogSystemText(1738, lastSubject.c_str());
}

void SendUpdateAlert(const std::string& version, CSmtpDB& db, bool addOn) {
    CXmlDocument doc;
    doc.AddElement("root");
    doc.EnterElement();
    doc.AddElement("Product", addOn ? "VT" : "QM");
    doc.AddElement("NewVersion", version);
    qm::AddURLsNode(doc);
    doc.LeaveElement();
    SendAlertToAdmins(db, doc, "alert_update.xsl");
}

void SendWelcomeMessage(const UserRecord& user, CSmtpDB& db) {
    CXmlDocument doc;
    doc.AddElement("root");
    doc.EnterElement();
    doc.AddElement("LoginURL", GetServerURL(db));
    WriteUserXml(doc, user);
    qm::AddURLsNode(doc);
    doc.LeaveElement();
    std::string subject;
    QueueSystemMessage(db, user.Mailbox + "@" + user.DomainName, "welcome.xsl", doc, subject);
}
