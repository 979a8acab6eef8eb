#pragma once
// The messages the system writes itself (delivery notices, quarantine
// reports, alerts, welcome mail): a CEmail filled field by field, or a
// CSystemGeneratedMsg rendered from an XSL template of the Templates folder,
// stored as a queued messages row that the send threads deliver like any
// other mail.
#include "foundation/mail/MimeMessage.h"
#include "services/MaintenanceClock.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class CSmtpDB;
class CXmlDocument;

// Renders XML text through a stylesheet in a language into UTF-8 text;
// failures are thrown (CExceptObj or std::exception). Tests put in their own.
using TemplateRenderer = std::function<void(const std::string& stylesheetPath, const std::string& language,
                                            const std::string& xmlText, std::string& out)>;

// The program's system-message queue: the system messages it builds are
// rendered through its renderer. Without one no template renders.
class CSystemMessageQueue {
public:
    explicit CSystemMessageQueue(TemplateRenderer renderer);

    // Renders through the queue's renderer; throws when it has none.
    void Render(const std::string& stylesheetPath, const std::string& language, const std::string& xmlText,
                std::string& out) const;

    // Builds a system message for the recipient from the template and
    // queues it when it renders; its subject comes back in `subject`. False,
    // with the reason logged, when the template did not render or the
    // message was not stored.
    bool Queue(CSmtpDB& db, const std::string& recipient, const std::string& templateName, const CXmlDocument& document,
               std::string& subject) const;

private:
    // Set once: the threads that build messages only read it.
    const TemplateRenderer renderer_;
};

class CEmail {
public:
    CEmail() = default;
    virtual ~CEmail() = default;

    std::string recipientDomain; // for a "D:" destination key
    std::string fromName;
    std::string mailFrom; // envelope sender; empty for a null return path
    std::string fromAddress;
    std::string toName;
    std::string rcptTo; // envelope recipient, also the Received "for" address
    std::string toAddress;
    std::string subject;
    std::string htmlBody;
    int64_t fromdomainid = 0;
    int64_t fromuserid = 0;
    int64_t todomainid = 0;
    int64_t touserid = 0;
    // RFC 3834: "auto-replied" for notices, "auto-generated" for the other
    // system mail; empty writes no header.
    std::string autoSubmitted;

    // Adds an item beside the HTML body; answers the content id to refer to
    // it as "cid:" + id.
    std::string AddRelatedItem(const std::string& name, std::string_view bytes, const std::string& contentType);
    void AddAttachment(const std::string& name, std::string_view bytes, const std::string& contentType);

    // Adds the headers, saves the message and stores it as a queued row
    // (state 2, due at once); a "D:" row's return path gets a BATV tag. False, with the reason logged, when nothing
    // was stored: an address holding CR or LF, a file that could not be
    // saved, a row that could not be written.
    bool Queue(CSmtpDB& db, const IMaintenanceClock& clock = SystemMaintenanceClock());

    // The destination key of the queued row.
    std::string DestinationKey() const;

private:
    CMimeMessage mime_;
};

class CSystemGeneratedMsg : public CEmail {
public:
    // Renders its template through the queue's renderer.
    CSystemGeneratedMsg(CSmtpDB& db, const CSystemMessageQueue& queue);

    // Fills recipient, sender, subject and body from the template rendered
    // with the document in the recipient's language. False (logged) when it
    // does not render or has no subject element.
    bool LoadTemplate(const CXmlDocument& xml, const std::string& templateName, const std::string& recipient);
    // Points the first logo marker of the body at the logo, added as a
    // related item; the body keeps the marker when there is no logo.
    void EmbedLogo(std::string& body);
    // Attaches the file as "<name up to its first dot>.eml"; false when it
    // cannot be read.
    bool AttachMessageFile(const std::string& path);

    const std::string& Language() const { return language_; }
    CSmtpDB& Database() const { return db_; }

private:
    CSmtpDB& db_;
    const CSystemMessageQueue& queue_;
    std::string language_;
};

// Directories/Templates with its trailing slash.
std::string TemplatesFolder();

// The subject element of rendered template output: the text between the
// first "<subject>" and the "</subject>" after it, entities decoded, line
// breaks made blanks, trimmed; the element is cut out of `html`. False when
// either tag is missing.
bool TakeSubjectElement(std::string& html, std::string& subject);

// The web interface's address for links in mails: HTTP/HostName (else the
// default domain's name), the scheme, a port other than the scheme's
// default, and "/Quillmere.dll".
std::string GetServerURL(CSmtpDB& db);
