/*
 * Turns an XML document and a template into a mail and hands it to the mail queue as a message
 * file and a database record. CSystemMessageQueue::Queue builds one CSystemGeneratedMsg per mail:
 * LoadTemplate settles language, sender, recipient, subject and body, and the Queue step then
 * writes them out, so it has to come second. Texts that go into headers are flattened to one line
 * on the way, while addresses holding a line break are refused. GetServerURL stands apart and
 * builds the address of the web interface.
 */
#include "services/SystemMessage.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SettingsRows.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/messages/Messages.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/files/DateTime.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/Log.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/text/TextFunctions.h"
#include "foundation/xml/XmlDocument.h"
#include "platform/AtomicFile.h"
#include "screening/verify/BatvTag.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace {

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Header texts from data never break a header line: each line break
// becomes one blank.
std::string OneLine(const std::string& text) {
    // A CR LF pair counts as one break, so "a\r\nb" becomes "a b"; two separate line feeds give
    // two blanks.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') {
            out += text[i];
            continue;
        }
        out += ' ';
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The entities an XSLT serialiser writes into HTML text.
std::string DecodeEntities(const std::string& text) {
    // One pass, whose output is not read again: "&amp;lt;" becomes "&lt;" and not "<". Names
    // outside this table stay in the text as written.
    static const std::pair<const char*, const char*> named[] = {{"amp", "&"},   {"lt", "<"},   {"gt", ">"},
                                                                {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t end = text[i] == '&' ? text.find(';', i) : std::string::npos;
        // An ampersand with no semicolon within the next 10 characters is plain text. The longest
        // valid hex form without leading zeros, "&#x10FFFF;", has its semicolon 9 characters on
        // and fits.
        if (end == std::string::npos || end - i > 10) {
            out += text[i];
            continue;
        }
        const std::string name = text.substr(i + 1, end - i - 1);
        bool done = false;
        if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string digits = name.substr(hex ? 2 : 1);
            char* rest = nullptr;
            const unsigned long code = digits.empty() ? 0 : std::strtoul(digits.c_str(), &rest, hex ? 16 : 10);
            // The number must reach up to the semicolon: "&#x41;" gives 65, the letter A, while
            // "&#12ab;" stops at the "a" and is left as it stands.
            if (!digits.empty() && rest && *rest == 0) {
                // Zero, the surrogates D800 to DFFF and values above 10FFFF are no characters that
                // UTF-8 can carry here; each becomes the replacement character FFFD.
                const bool valid = code != 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
                AppendUtf8(out, valid ? char32_t(code) : char32_t(0xFFFD));
                done = true;
            }
        } else {
            for (const auto& [entity, value] : named)
                if (name == entity) {
                    out += value;
                    done = true;
                }
        }
        if (done)
            i = end;
        else
            out += text[i];
    }
    return out;
}

// RFC 5322 date of a UTC moment: the Date header is written in UTC.
std::string UtcMailDate(const qm::SystemTime& utc) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const qm::SystemTime d = qm::UnixToSystemTime(qm::SystemTimeToUnix(utc)); // fills the weekday
    char text[64];
    // The names come from the tables above because the mail format wants English whatever the
    // locale. Months count from 1, so January gives (1 + 11) % 12 = 0 and December (12 + 11) % 12
    // = 11; the remainders also keep odd values inside the tables.
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u +0000", days[d.wDayOfWeek % 7], unsigned(d.wDay),
                  months[(d.wMonth + 11) % 12], unsigned(d.wYear), unsigned(d.wHour), unsigned(d.wMinute),
                  unsigned(d.wSecond));
    return text;
}

constexpr const char* kLogoMarker = "QM:LOGO_MAIN";

} // namespace

CSystemMessageQueue::CSystemMessageQueue(TemplateRenderer renderer) : renderer_(std::move(renderer)) {}

void CSystemMessageQueue::Render(const std::string& stylesheetPath, const std::string& language,
                                 const std::string& xmlText, std::string& out) const {
    // LoadTemplate catches this like any other rendering failure, so a queue without a renderer
    // ends in a log line and false.
    if (!renderer_) throw std::runtime_error("no template renderer");
    renderer_(stylesheetPath, language, xmlText, out);
}

bool CSystemMessageQueue::Queue(CSmtpDB& db, const std::string& recipient, const std::string& templateName,
                                const CXmlDocument& document, std::string& subject) const {
    // LoadTemplate logs its own failures, so only the queueing failure is logged here. The
    // caller's subject is written on success alone.
    CSystemGeneratedMsg message(db, *this);
    if (!message.LoadTemplate(document, templateName, recipient)) return false;
    if (!message.Queue(db)) {
        LogLine("System message " + templateName + " to " + OneLine(recipient) + " could not be queued", LogSystem);
        return false;
    }
    subject = message.subject;
    return true;
}

std::string TemplatesFolder() {
    std::string folder = GlobalSettings("Directories").GetString("Templates");
    // The result ends in a slash, so callers append a file name directly. The empty test comes
    // first because back() needs at least one character.
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// Cuts the first subject element out of the rendered page, so that its text becomes the mail's
// subject and does not show in the body. Without a complete element both arguments stay as they
// were.
bool TakeSubjectElement(std::string& html, std::string& subject) {
    const size_t open = html.find("<subject>");
    if (open == std::string::npos) return false;
    const size_t close = html.find("</subject>", open);
    if (close == std::string::npos) return false;
    const size_t textStart = open + std::strlen("<subject>");
    // Entities are decoded first: a line break written as "&#10;" only then becomes a real one
    // that OneLine can turn into a blank. Trim comes last and removes such blanks at the ends.
    subject = Trim(OneLine(DecodeEntities(html.substr(textStart, close - textStart))));
    html.erase(open, close + std::strlen("</subject>") - open);
    return true;
}

// ---- CEmail ----------------------------------------------------------------

std::string CEmail::AddRelatedItem(const std::string& name, std::string_view bytes, const std::string& contentType) {
    return mime_.AddRelatedItem(name, bytes, contentType);
}

void CEmail::AddAttachment(const std::string& name, std::string_view bytes, const std::string& contentType) {
    mime_.AddAttachment(name, bytes, contentType);
}

std::string CEmail::DestinationKey() const {
    if (todomainid != 0) return "L:" + std::to_string(todomainid);
    return "D:" + recipientDomain;
}

bool CEmail::Queue(CSmtpDB& db, const IMaintenanceClock& clock) {
    // A line break in an address could start a header line of its own. Names and the subject are
    // flattened instead, but a changed address would be a different address, so here the mail is
    // refused.
    for (const std::string* address : {&mailFrom, &fromAddress, &rcptTo, &toAddress})
        if (HasLineBreak(*address)) {
            LogLine("System message to " + OneLine(rcptTo) + " not queued: an address holds a line break", LogSystem);
            return false;
        }
    // One moment serves the Received line, the Date header and the record's time, so that the
    // three agree.
    const qm::SystemTime utcNow = clock.UtcNow();
    const int64_t now = qm::SystemTimeToUnix(utcNow);

    mime_.AppendHeader("Received", "from localhost [127.0.0.1] for <" + rcptTo + ">; " + qm::FormatDate(now, false));
    mime_.SetHeader("Message-ID",
                    qm::MakeMessageID("", GlobalSettings("Domain").GetString("HeloDomainName"), clock.LocalNow()));
    mime_.AddTo(OneLine(toName), toAddress);
    mime_.SetFrom(OneLine(fromName), fromAddress);
    mime_.SetMailer("Quillmere Mail Gateway");
    mime_.SetHeader("Date", UtcMailDate(utcNow));
    mime_.SetSubject(OneLine(subject));
    if (!autoSubmitted.empty()) mime_.SetHeader("Auto-Submitted", autoSubmitted);
    mime_.SetHtmlBody(htmlBody);

    MessageRecord record;
    // The file is written before the record that names it, so a queued record has its message on
    // disk. When the record cannot be written, the file is removed again further down.
    record.messageFile = qm::MakeTempFileName();
    if (record.messageFile.empty() || !mime_.SaveFile(record.messageFile)) {
        LogLine("System message to " + rcptTo + " not queued: the message file could not be written", LogSystem);
        if (!record.messageFile.empty()) std::filesystem::remove(record.messageFile);
        return false;
    }
    record.destination = DestinationKey();
    record.mailfrom = mailFrom;
    // Mail leaving the system carries a BATV-tagged return path, so that a
    // bounce of it can be told from backscatter.
    if (todomainid == 0 && !mailFrom.empty()) {
        // The address is tagged in place, so the buffer has 64 bytes to spare: 84 for an address
        // of 20 characters. The zero fill ends the string. Only the record's return path takes the
        // tag; the From header keeps the plain address.
        std::vector<char> tagged(mailFrom.size() + 64, '\0');
        std::memcpy(tagged.data(), mailFrom.data(), mailFrom.size());
        GetBATV().SignAddress(tagged.data(), tagged.size());
        record.mailfrom = tagged.data();
    }
    const size_t at = fromAddress.find('@');
    if (at != std::string::npos && at + 1 < fromAddress.size()) {
        record.fromuser = fromAddress.substr(0, at);
        record.fromdomain = fromAddress.substr(at + 1);
    } else {
        record.fromuser = fromAddress;
    }
    record.datetime = fb::Timestamp::FromUnixTime(now);
    record.rcptto = rcptTo;
    record.state = kMsgQueued;
    record.fromdomainid = fromdomainid;
    record.fromuserid = fromuserid;
    record.todomainid = todomainid;
    record.touserid = touserid;
    std::error_code error;
    const auto size = std::filesystem::file_size(record.messageFile, error);
    // A size that cannot be read does not stop the mail; it is recorded as 0.
    record.filesize = error ? 0 : int64_t(size);
    record.subject = OneLine(subject);
    record.retryat = 0;
    if (!WriteMessage(record, db, true, false)) {
        std::filesystem::remove(record.messageFile, error);
        return false;
    }
    return true;
}

// ---- CSystemGeneratedMsg ---------------------------------------------------

CSystemGeneratedMsg::CSystemGeneratedMsg(CSmtpDB& db, const CSystemMessageQueue& queue) : db_(db), queue_(queue) {
    autoSubmitted = "auto-generated";
}

bool CSystemGeneratedMsg::LoadTemplate(const CXmlDocument& xml, const std::string& templateName,
                                       const std::string& recipient) {
    // The language is settled in steps: the program's setting, "en" when that is empty, then the
    // recipient's own option if there is one. This must be done before the sender name is looked
    // up and the template rendered, as both use it.
    language_ = GlobalSettings("Setup").GetString("Language");
    if (language_.empty()) language_ = "en";
    const int64_t defaultDomain = GlobalSettings("Domain").GetInt("DefaultDomainID", 0);

    bool local = false;
    int64_t domainId = 0;
    std::string domainName;
    UserRecord user;
    // Three kinds of recipient are told apart: a user in a local domain, a user record with domain
    // id 0, whose mail goes outside, and an address with no user. Local mail is sent in the name
    // of the recipient's domain, mail to the outside in that of the default domain.
    if (FindUserByAddress(db_, recipient, user)) {
        if (user.domainid != 0) {
            local = true;
            domainId = user.domainid;
            todomainid = user.domainid;
            domainName = user.DomainName;
        } else {
            recipientDomain = user.DomainName;
            domainId = defaultDomain;
            GetDomainName(db_, domainId, domainName);
        }
        touserid = user.id;
        toName = user.RealName;
        CUserSettingsMap options(&db_, user.id);
        std::string language;
        if (options.Load("UserOptions", false) && options.Lookup("Language", language) && !language.empty())
            language_ = language;
    } else {
        // The last "@" counts, since a quoted local part may hold one too. A recipient without "@"
        // is looked up as a domain name as a whole.
        const size_t at = recipient.rfind('@');
        const std::string domain = at == std::string::npos ? recipient : recipient.substr(at + 1);
        DomainRecord found;
        // An unknown user in a known domain still counts as local; touserid is then not set here.
        if (FindDomain(db_, found, domain)) {
            local = true;
            domainId = found.id;
            todomainid = found.id;
            domainName = found.Name;
        } else {
            recipientDomain = domain;
            domainId = defaultDomain;
            GetDomainName(db_, domainId, domainName);
        }
    }
    fromdomainid = domainId;

    const char* sender = CLanguageStrings::Instance().GetString(language_, 1580);
    // The lookup may give a null pointer, from which no std::string may be built; the sender name
    // is then empty.
    fromName = sender ? sender : "";
    fromAddress = "noreply@" + domainName;
    // Local mail gets the empty return path, to which no bounce is sent. Mail to the outside
    // carries the noreply address, which CEmail::Queue then tags.
    mailFrom = local ? std::string() : fromAddress;
    rcptTo = recipient;
    toAddress = recipient;

    const std::string path = TemplatesFolder() + templateName;
    std::string html;
    try {
        queue_.Render(path, language_, xml.GetDocumentText(), html);
    } catch (const CExceptObj& e) {
        LogLine("Unable to generate email from template: " + templateName + ", " + e.message.c_str(), LogSystem);
        return false;
    } catch (const std::exception& e) {
        LogLine("Unable to generate email from template: " + templateName + ", " + e.what(), LogSystem);
        return false;
    }
    std::string title;
    // A template without a subject element gives no mail at all, while an element that is present
    // but empty is accepted.
    if (!TakeSubjectElement(html, title)) {
        LogLine("Unable to generate email from template: " + templateName + ", Subject tag was not found!", LogSystem);
        return false;
    }
    subject = title;
    // Changes html in place, so it must run before the copy into htmlBody.
    EmbedLogo(html);
    htmlBody = html;
    return true;
}

// Puts the logo into the mail itself, so that the reader's program need not fetch it from a
// server. A body without the marker gets no image part, and only the first marker is replaced.
// Finding no logo does not stop the mail.
void CSystemGeneratedMsg::EmbedLogo(std::string& body) {
    const size_t at = body.find(kLogoMarker);
    if (at == std::string::npos) return;
    std::string contentType, bytes;
    if (!ReadDomainStyle(db_, 0, 0, contentType, bytes) || bytes.empty()) {
        // Set anew, because the read above may have left the type of another image; the fallback
        // file is a GIF.
        contentType = "image/gif";
        if (!qm::ReadWholeFile(TemplatesFolder() + "Images/QuillmereLogo.gif", bytes) || bytes.empty()) return;
    }
    if (contentType.empty()) contentType = "image/gif";
    // The image part must be added first, since its id is what the body refers to as "cid:<id>".
    const std::string id = AddRelatedItem("1.gif", bytes, contentType);
    body.replace(at, std::strlen(kLogoMarker), "cid:" + id);
}

bool CSystemGeneratedMsg::AttachMessageFile(const std::string& path) {
    std::string bytes;
    if (!qm::ReadWholeFile(path, bytes)) return false;
    std::string name = std::filesystem::path(path).filename().string();
    // Cut at the first dot: "123.msg" becomes "123.eml", and "a.b.msg" becomes "a.eml". Without a
    // dot, find gives npos and the whole name is kept.
    name = name.substr(0, name.find('.')) + ".eml";
    // A .eml file as such: the receiver's mail program opens it.
    AddAttachment(name, bytes, "application/octet-stream");
    return true;
}

// ---- the web interface's address -------------------------------------------

std::string GetServerURL(CSmtpDB& db) {
    std::string host = GlobalSettings("HTTP").GetString("HostName");
    if (host.empty()) {
        const int64_t defaultDomain = GlobalSettings("Domain").GetInt("DefaultDomainID", 0);
        GetDomainName(db, defaultDomain, host);
    }
    const bool secure = host.find("https://") != std::string::npos;
    std::string url;
    if (!secure && host.find("http://") == std::string::npos) url = "http://";
    url += host;
    // The closing slash goes, because a port may have to follow the host directly; it is put back
    // before the program's name.
    if (!url.empty() && url.back() == '/') url.pop_back();

    std::string bare = host;
    // The scheme's own colon must not pass for a port. The text left over, such as
    // "httpsmail.example.org", serves only the search for a colon, and a host with a port keeps
    // it.
    if (const size_t scheme = bare.find("://"); scheme != std::string::npos) bare.erase(scheme, 3);
    if (bare.find(':') == std::string::npos) {
        const std::string ports = GlobalSettings("HTTP").GetString(secure ? "HttpsIn" : "HttpIn");
        // Takes the first number in the setting, so "8080,8081" gives 8080. Without a digit the
        // port is 0 and nothing is added, as with the usual 80 and 443.
        const size_t digit = ports.find_first_of("0123456789");
        const long port = digit == std::string::npos ? 0 : std::strtol(ports.c_str() + digit, nullptr, 10);
        if (port != 0 && port != (secure ? 443 : 80)) url.append(":").append(std::to_string(port));
    }
    if (url.empty() || url.back() != '/') url += '/';
    return url + "Quillmere.dll";
}
