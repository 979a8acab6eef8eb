#include "SMTPEngine/notices/SystemAlerts.h"

#include "foundation/log/MaintenanceLog.h"
#include "database/connection/Records.h"
#include "database/directory/Administrators.h"
#include "foundation/files/Utils.h"
#include "foundation/log/Log.h"
#include "foundation/xml/XmlDocument.h"
#include "services/SystemMessage.h"

#include <vector>

void SendAlertToAdmins(CSmtpDB& db, const CSystemMessageQueue& messages, const CXmlDocument& document,
                       const std::string& templateName) {
    std::vector<AdministratorRecord> admins;
    if (!GetAdminList(db, 0, admins)) return;
    std::string lastSubject;
    int queued = 0;
    for (const AdministratorRecord& admin : admins) {
        if (admin.Email.empty()) continue;
        std::string subject;
        if (!messages.Queue(db, admin.Email, templateName, document, subject)) continue;
        lastSubject = subject;
        ++queued;
    }
    // "Sent" only for mail that is on its way: a template that did not
    // render, or a message that was not stored, has already said why.
    if (queued > 0)
        LogSystemText(1738, lastSubject.c_str());
    else
        LogLine("Alert mail " + templateName + " not sent: no global administrator could be mailed", LogSystem);
}

void SendUpdateAlert(const std::string& version, CSmtpDB& db, const CSystemMessageQueue& messages, bool addOn) {
    CXmlDocument doc;
    doc.AddElement("root");
    doc.EnterElement();
    doc.AddElement("Product", addOn ? "VT" : "QM");
    doc.AddElement("NewVersion", version);
    doc.LeaveElement();
    // The writer adds the links among the children of the element the
    // cursor is on: the root, once the cursor is back on it.
    qm::AddURLsNode(doc);
    SendAlertToAdmins(db, messages, doc, "alert_update.xsl");
}

void SendWelcomeMessage(const UserRecord& user, CSmtpDB& db, const CSystemMessageQueue& messages) {
    CXmlDocument doc;
    doc.AddElement("root");
    doc.EnterElement();
    doc.AddElement("LoginURL", GetServerURL(db));
    WriteUserXml(doc, user);
    doc.LeaveElement();
    qm::AddURLsNode(doc); // on the root, as above
    std::string subject;
    // A failure is logged by the builder.
    messages.Queue(db, user.Mailbox + "@" + user.DomainName, "welcome.xsl", doc, subject);
}
