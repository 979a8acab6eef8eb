/*
 * Builds, reads and places the control file that travels beside a queued message. Text is made by
 * CtlFileText and taken apart again by ParseCtlText, with one CCtlParameters per section.
 * StagedCtlFiles puts the files on disk and expects Stage, then Commit, then SyncFolder, because
 * the later steps use the message path and the staged files that Stage left in the object. The
 * SMTP functions turn a recorder's entries and alerts into that form, while the POP ones write a
 * small file without alerts.
 */
#include "screening/ctl/CtlFile.h"

#include "platform/AtomicFile.h"
#include "screening/ctl/ActionRecorder.h"

#include <unistd.h>

namespace {

constexpr unsigned kQueueFileMode = 0644;

// Sections are reached by index: appending a recipient moves the others.
enum : long { kNoSection = -2, kMessageSection = -1 };

} // namespace

// A dot counts only when it lies after the last slash, so a folder name is never cut: "/q.d/QM1"
// becomes "/q.d/QM1.ctl", while "/q.d/QM1.MSG" and "/q.d/QM1." give that same name.
std::string CtlFileName(const std::string& messageFile) {
    size_t slash = messageFile.rfind('/');
    size_t dot = messageFile.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return messageFile + ".ctl";
    return messageFile.substr(0, dot) + ".ctl";
}

// Commit rebuilds these names from the index alone when it takes alerts back, so the same path and
// n must keep giving the same name.
std::string AlertFileName(const std::string& messageFile, size_t n) {
    std::string base = messageFile;
    if (!base.empty() && base.back() == '.') base.pop_back();
    return base + ".alert." + std::to_string(n);
}

void ParseCtlText(std::string_view text, CtlRecord& out) {
    out.parameters.Clear();
    out.recipients.clear();
    long section = kNoSection;
    while (!text.empty()) {
        size_t end = text.find('\n');
        // At the last line without an LF, end is npos: substr then takes the whole rest, and the
        // text is emptied below, which ends the loop.
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        size_t cr = line.rfind('\r');
        if (cr != std::string_view::npos) line = line.substr(0, cr);

        if (line == "[Parameters]") {
            // A second "[Parameters]" line goes on filling the same section, where a repeated name
            // replaces the earlier value.
            section = kMessageSection;
        } else if (line.substr(0, 5) == "[RCPT") {
            out.recipients.emplace_back();
            section = long(out.recipients.size()) - 1;
        } else if (!line.empty() && line.front() == '[') {
            // Must come after the two tests above, which also match a leading "[". Such a line is
            // never read as a name and value, even when it holds "=".
            section = kNoSection;
        } else if (section != kNoSection) {
            // Only the first "=" divides, so "a=b=c" stores "b=c" under "a". A line without one,
            // such as the empty line after an error text, is dropped.
            size_t equals = line.find('=');
            if (equals == std::string_view::npos) continue;
            CCtlParameters& target = section == kMessageSection ? out.parameters : out.recipients[size_t(section)];
            target.Set(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
        }
    }
}

bool ReadCtlFile(const std::string& path, CtlRecord& out) {
    std::string text;
    if (!qm::ReadWholeFile(path, text)) {
        // Sections from an earlier read must not pass for this file's when the read fails.
        out.parameters.Clear();
        out.recipients.clear();
        return false;
    }
    ParseCtlText(text, out);
    return true;
}

std::string CtlFileText(const CCtlParameters& message, const std::vector<CCtlParameters>& recipients, int firstNumber) {
    std::string text = "[Parameters]\r\n";
    message.WriteTo(text);
    int number = firstNumber;
    for (const CCtlParameters& recipient : recipients) {
        text += "[RCPT" + std::to_string(number++) + "]\r\n";
        recipient.WriteTo(text);
    }
    return text;
}

bool StagedCtlFiles::Stage(const std::string& messageFile, const CCtlParameters& message,
                           const std::vector<CCtlParameters>& recipients, int firstNumber,
                           const std::vector<std::string>& alerts, int* error, const std::string& into) {
    messageFile_ = messageFile;
    alerts_.clear();
    // With the room set aside first, adding an alert never relocates the files already staged.
    alerts_.reserve(alerts.size());
    for (size_t n = 0; n < alerts.size(); ++n) {
        alerts_.emplace_back();
        if (!alerts_.back().Write(AlertFileName(messageFile, n), alerts[n], kQueueFileMode, error)) {
            alerts_.clear();
            return false;
        }
    }
    const std::string control = CtlFileName(messageFile);
    const std::string text = CtlFileText(message, recipients, firstNumber);
    if (into.empty() ? control_.Write(control, text, kQueueFileMode, error)
                     : control_.WriteInto(into, control, text, kQueueFileMode, error))
        return true;
    alerts_.clear();
    return false;
}

bool StagedCtlFiles::Commit(int* error) {
    bool ok = true;
    // Once ok is false the remaining calls are skipped, so no later step runs after a failure or
    // overwrites its errno.
    for (qm::StagedFile& alert : alerts_) ok = ok && alert.Sync(error);
    ok = ok && control_.Sync(error);
    size_t alertsPlaced = 0;
    for (qm::StagedFile& alert : alerts_) {
        ok = ok && alert.Rename(error);
        // As ok never turns true again here, the count covers exactly the first alerts: if the
        // second of three fails to rename, it stays 1 and only alert 0 is unlinked below.
        if (ok) ++alertsPlaced;
    }
    // The control file goes last: once it is there the router may take the
    // message, and its alerts must be there with it, after a crash as well.
    if (ok && !alerts_.empty()) ok = qm::SyncFolderOf(messageFile_, error);
    ok = ok && control_.Rename(error);
    if (!ok)
        for (size_t n = 0; n < alertsPlaced; ++n) ::unlink(AlertFileName(messageFile_, n).c_str());
    alerts_.clear();
    return ok;
}

bool StagedCtlFiles::SyncFolder(int* error) const { return qm::SyncFolderOf(messageFile_, error); }

bool WriteCtlFile(const std::string& messageFile, const CCtlParameters& message,
                  const std::vector<CCtlParameters>& recipients, int firstNumber,
                  const std::vector<std::string>& alerts, int* error) {
    StagedCtlFiles files;
    if (!files.Stage(messageFile, message, recipients, firstNumber, alerts, error) || !files.Commit(error)) return false;
    // As for any file replaced whole: the new content is in place.
    files.SyncFolder();
    return true;
}

bool StageSmtpCtlFiles(StagedCtlFiles& files, const std::string& messageFile, const CCtlParameters& message,
                       const CActionRecorder& recorder, int* error, const std::string& into) {
    CCtlParameters parameters = message;
    // Set on a copy, from the same list that Stage writes out, so the count and the alert files
    // agree.
    parameters.Set(ctl::AlertCount, int64_t(recorder.Alerts().size()));
    std::vector<CCtlParameters> recipients(recorder.Entries().size());
    for (size_t i = 0; i < recipients.size(); ++i)
        CActionRecorder::WriteRecipientSection(recorder.Entries()[i], recipients[i]);
    return files.Stage(messageFile, parameters, recipients, 0, recorder.Alerts(), error, into);
}

bool WriteSmtpCtlFile(const std::string& messageFile, const CCtlParameters& message, const CActionRecorder& recorder,
                      int* error) {
    StagedCtlFiles files;
    if (!StageSmtpCtlFiles(files, messageFile, message, recorder, error) || !files.Commit(error)) return false;
    // The result is not passed on: true means the files were renamed into place, not that the
    // folder was synced.
    files.SyncFolder();
    return true;
}

std::string PopCtlFileText(const std::string& remoteIp, const std::vector<std::string>& recipients) {
    CCtlParameters message;
    message.Set(ctl::Pop3, true);
    message.Set(ctl::RemoteIP, remoteIp);
    // Call order does not show in the file, since the section lists its names in byte order: for
    // two recipients "POP3=1", "RecipientCount=2", then "RemoteIP".
    message.Set(ctl::RecipientCount, int64_t(recipients.size()));
    std::vector<CCtlParameters> sections(recipients.size());
    for (size_t i = 0; i < recipients.size(); ++i) sections[i].Set(ctl::Rcpt, recipients[i]);
    return CtlFileText(message, sections, 1);
}

bool WritePopCtlFile(const std::string& messageFile, const std::string& remoteIp,
                     const std::vector<std::string>& recipients, int* error) {
    // With no alerts to place beforehand, one atomic write is enough and the staged steps are not
    // needed.
    return qm::WriteFileAtomically(CtlFileName(messageFile), PopCtlFileText(remoteIp, recipients), kQueueFileMode,
                                   error);
}
