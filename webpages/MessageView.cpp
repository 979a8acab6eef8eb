// The single-message pages of the message log: the message shown (headers,
// attachments and a body fit for display), its source or its session
// transcripts, and the message as a download.
#include "database/messages/MessageBodies.h"
#include "database/messages/MessageMarks.h"
#include "database/messages/Messages.h"
#include "database/messages/Transcripts.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/mail/MimeMessage.h"
#include "foundation/text/ExceptObj.h"
#include "services/PageRegistry.h"
#include "services/XSLTranslator.h"
#include "webpages/HtmlSanitizer.h"
#include "webpages/MessageLog.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* kMessageViewSource = "MessageView.cpp";
constexpr int64_t kSourceLimit = 65536;

// A temporary file that is gone again when the page is done with it,
// whichever way it ends.
class TempFile {
public:
    TempFile() : path_(qm::MakeTempFileName()) {}
    ~TempFile() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }
    // The file becomes someone else's to delete.
    std::string Release() { return std::exchange(path_, std::string()); }

private:
    std::string path_;
};

// The stored message written into the temporary file.
bool WriteStoredMessage(CSmtpDB* db, const MessageRecord& message, const TempFile& file) {
    return db && message.msgbodyid != 0 && !file.Path().empty() &&
           ReadMsgBodyToFile(*db, message.msgbodyid, file.Path());
}

// What is kept of a message besides its row: the stored body (its record
// exists, as the row reads it) and the session transcripts, inbound first.
// Every page of the message links to the others by it.
struct KeptParts {
    bool body = false;
    std::vector<MessageLogText> transcripts;
};

KeptParts KeptPartsOf(CSmtpDB* db, const MessageRecord& message) {
    KeptParts kept;
    if (!db) return kept;
    kept.body = message.msgbodyid != 0;
    for (const int64_t logId : {message.logid, message.outlogid}) {
        MessageLogText transcript;
        if (logId != 0 && ReadMessageLog(*db, logId, transcript)) kept.transcripts.push_back(std::move(transcript));
    }
    return kept;
}

// The marks the pages' links follow: the body's pages (source, download)
// only where the body is kept, the transcript's only where one is.
void WriteKeptParts(CXmlDocument& doc, const KeptParts& kept) {
    if (kept.body) doc.AddElement("BodyKept", "1");
    if (!kept.transcripts.empty()) doc.AddElement("TranscriptKept", "1");
}

// Text as a page's XML may carry it: valid UTF-8 without control bytes.
std::string ForXml(const std::string& text) { return CXSLTranslator::CleanXmlText(text); }

// Plain text as HTML: markup characters escaped, line breaks kept.
std::string PlainTextAsHtml(const std::string& text) {
    std::string ampersands;
    ampersands.reserve(text.size());
    for (char c : text) ampersands += c == '&' ? std::string("&amp;") : std::string(1, c);
    CStr html(ampersands);
    html.HtmlEscape(true);
    return html;
}

// The first of the session log's line marks that the line starts with.
const char* LineMark(const CStr& line) {
    static const struct {
        const char* prefix;
        const char* attribute;
    } kMarks[] = {{"==========", "rule"}, {"<--", "in"}, {"-->", "out"}, {"#", "info"}, {"**", "alert"}};
    for (const auto& mark : kMarks)
        if (line.compare(0, std::char_traits<char>::length(mark.prefix), mark.prefix) == 0) return mark.attribute;
    return nullptr;
}

// The line with every absolute path cut to its last part: the folders
// that hold a file are left out, its name stays. A path starts a word (or
// follows "<", "(", "[", a quote, "=" or ":") and runs to a blank or a
// closing mark; "//" (an address's host) is no path.
std::string WithoutFolders(const std::string& line) {
    static constexpr std::string_view kBefore = " \t<([\"'=:";
    static constexpr std::string_view kEnd = " \t>)]\"',;";
    std::string out;
    size_t at = 0;
    while (at < line.size()) {
        const bool starts = line[at] == '/' && (at == 0 || kBefore.find(line[at - 1]) != std::string_view::npos) &&
                            (at + 1 >= line.size() || line[at + 1] != '/');
        if (!starts) {
            out += line[at++];
            continue;
        }
        size_t end = at;
        while (end < line.size() && kEnd.find(line[end]) == std::string_view::npos) ++end;
        const std::string path = line.substr(at, end - at);
        const size_t last = path.rfind('/');
        // A single part ("/x") names no folder.
        out += last == 0 ? path : path.substr(last + 1);
        at = end;
    }
    return out;
}

} // namespace

void CMessageLog::AddError(int textId) { m_request.Document().AddElement("Error", GetLanguageText(textId)); }

bool CMessageLog::ReadViewedMessage(MessageRecord& message) {
    int64_t id = 0;
    m_request.GetInt64("id", id);
    CSmtpDB* db = m_request.Database();
    const bool found = db && ReadMessageWithMarks(message, *db, id);
    if (!found) message = MessageRecord();
    if (!CanAccessUser(message.touserid, message.todomainid))
        RequireUserAccess(message.fromuserid, message.fromdomainid);
    return found;
}

void CMessageLog::WriteViewedState(const MessageRecord& message) {
    CXmlDocument& doc = m_request.Document();
    std::string state, quarantine;
    StateTexts(message, state, quarantine);
    doc.AddElement("MessageState", state);
    doc.SetAttributeInt("state", message.state);
    doc.SetAttributeInt("quarant", StoredNumber(message.quarant));
    if (!quarantine.empty()) doc.SetAttribute("quarantine", quarantine);
    // Release is offered where the caller's release would go ahead.
    if (DecideRow(message, RowAction::Release) == RowVerdict::Allowed) doc.AddElement("MayRelease", "1");
}

void CMessageLog::ViewMessage() {
    MessageRecord message;
    bool found = ReadViewedMessage(message);
    std::string action;
    if (found && m_request.GetString("Action", action, true) && action == "Release") {
        RequireToken();
        const int released = ReleaseOrDelete(message, true);
        m_request.Document().AddElement("Released", released ? "1" : "0");
        // Why not, in words: the first reason noted is this message's.
        if (!released && !m_notDone.empty()) m_request.Document().AddElement("NotReleased", m_notDone.front().first);
        found = ReadViewedMessage(message);
    }
    CXmlDocument& doc = m_request.Document();
    if (found) {
        WriteViewedState(message);
        WriteKeptParts(doc, KeptPartsOf(m_request.Database(), message));
    }
    TempFile file;
    if (!found || !WriteStoredMessage(m_request.Database(), message, file)) return AddError(1693);
    CMimeMessage mail;
    if (!mail.LoadFile(file.Path())) return AddError(1515);

    doc.AddElement("Headers");
    doc.EnterElement();
    for (int i = 0; i < mail.HeaderCount(); ++i) {
        doc.AddElement("Header");
        doc.EnterElement();
        doc.AddElement("Name", ForXml(mail.HeaderName(i)));
        doc.AddElement("Value", ForXml(mail.HeaderValue(i)));
        doc.LeaveElement();
    }
    doc.LeaveElement();

    doc.AddElement("Attachments");
    doc.EnterElement();
    for (int i = 0; i < mail.AttachmentCount(); ++i) {
        doc.AddElement("Attachment");
        doc.SetAttribute("id", ForXml(mail.AttachmentContentId(i)));
        doc.SetAttribute("size", CStr().FormatBytes(mail.AttachmentSize(i), true));
        doc.EnterElement();
        doc.AddElement("Type", ForXml(mail.AttachmentContentType(i)));
        doc.AddElement("Name", ForXml(mail.AttachmentFileName(i)));
        doc.LeaveElement();
    }
    doc.LeaveElement();

    std::string body;
    if (mail.HasHtmlBody()) {
        body = mail.HtmlBodyUtf8();
        SanitizeHtmlBody(body);
    } else {
        body = PlainTextAsHtml(mail.TextBodyUtf8());
    }
    doc.AddElement("Body", ForXml(body), kXmlCdata);
}

void CMessageLog::SanitizeHtmlBody(std::string& body) {
    bool showImages = false;
    const bool asked = m_request.GetBool("ShowExternalImages", showImages, true);
    if (!asked) m_request.Document().AddElement("BlockedExternalImages", "YES");
    SanitizeMailHtml(body, asked);
}

void CMessageLog::ViewSource() {
    MessageRecord message;
    const bool found = ReadViewedMessage(message);
    if (found) WriteKeptParts(m_request.Document(), KeptPartsOf(m_request.Database(), message));
    TempFile file;
    if (!found || !WriteStoredMessage(m_request.Database(), message, file)) return AddError(1694);
    std::ifstream in(file.Path(), std::ios::binary);
    if (!in) return AddError(1515);
    const int64_t wanted = message.filesize < kSourceLimit ? std::max<int64_t>(message.filesize, 0) : kSourceLimit;
    std::string data(static_cast<size_t>(wanted), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    m_request.Document().AddElement("Data", ForXml(data), kXmlCdata);
}

void CMessageLog::ViewTranscript() {
    MessageRecord message;
    const bool found = ReadViewedMessage(message);
    const KeptParts kept = found ? KeptPartsOf(m_request.Database(), message) : KeptParts();
    WriteKeptParts(m_request.Document(), kept);
    if (kept.transcripts.empty()) return AddError(1692);
    for (const MessageLogText& transcript : kept.transcripts) WriteTranscriptLines(transcript.text);
}

void CMessageLog::WriteTranscriptLines(const std::string& transcript) {
    CXmlDocument& doc = m_request.Document();
    // The server's folders are its administrators' business.
    const bool hideFolders = !m_request.User().isAdmin;
    size_t start = 0;
    while (start < transcript.size()) {
        size_t end = transcript.find('\n', start);
        if (end == std::string::npos) end = transcript.size();
        CStr line(transcript.substr(start, end - start));
        start = end + 1;
        std::string time;
        if (const size_t colon = line.find(": "); colon != std::string::npos) {
            time = line.substr(0, colon + 2);
            line.erase(0, colon + 2);
        }
        line.Trim();
        if (hideFolders) line = WithoutFolders(line);
        doc.AddElement("Line");
        if (const char* mark = LineMark(line)) doc.SetAttribute(mark, "1");
        doc.EnterElement();
        doc.AddElement("Time", ForXml(time));
        doc.AddElement("Data", ForXml(line));
        doc.LeaveElement();
    }
}

void CMessageLog::DownloadMessage(PageDescriptor& page) {
    int64_t id = 0;
    m_request.GetInt64("id", id);
    CSmtpDB* db = m_request.Database();
    MessageRecord message;
    auto fail = [this](int textId, int line) {
        CStr text(GetLanguageText(textId));
        throw CExceptObj(&text, "", kMessageViewSource, line, false, 0, 0);
    };
    if (!db || !ReadMessage(message, *db, id)) fail(1468, __LINE__);
    if (!CanAccessUser(message.touserid, message.todomainid))
        RequireUserAccess(message.fromuserid, message.fromdomainid);
    if (message.msgbodyid == 0) fail(1694, __LINE__);
    TempFile file;
    if (!WriteStoredMessage(db, message, file)) fail(1694, __LINE__);
    page.kind = kPageTempFile;
    page.templateName = file.Release();
    page.contentType = "message/rfc822";
    page.downloadName = "QM" + std::to_string(id) + ".MSG";
}
