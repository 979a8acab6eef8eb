#pragma once
// The control file beside a queued message ("QM000000123.ctl" for
// "QM000000123.MSG"): a "[Parameters]" section about the message, then one
// "[RCPTn]" section per recipient, lines "name=value" CR LF. The receiving
// side (SMTP session, POP retrieval) writes it, the router reads it. Alert
// files ("QM000000123.MSG.alert.0", ...) carry the alert texts beside it.
#include "platform/AtomicFile.h"
#include "screening/ctl/CtlParameters.h"

#include <string>
#include <string_view>
#include <vector>

class CActionRecorder;

// The record of one control file: the message section and the recipient
// sections, every value under its key of CtlKeys.h. ReadCtlFile is its one
// reader and CtlFileText its one writer; the SMTP session, POP retrieval
// and the router fill it and hand it over.
struct CtlRecord {
    CCtlParameters parameters;
    std::vector<CCtlParameters> recipients; // in file order
};

// ---- Names ----------------------------------------------------------------
// The message file's path cut at its last "." (of the file name) + ".ctl".
std::string CtlFileName(const std::string& messageFile);
// The message file's path without a trailing "." + ".alert." + n.
std::string AlertFileName(const std::string& messageFile, size_t n);

// ---- Reading --------------------------------------------------------------
// Empties `out`, then reads the text: "[Parameters]" opens the message
// section, a line starting "[RCPT" a new recipient section (its number is
// not looked at), any other line starting "[" a section whose lines are
// ignored. Other lines are split at their first "=". Lines are whole lines,
// however long, each cut at its last CR.
void ParseCtlText(std::string_view text, CtlRecord& out);
// False only when the file cannot be read.
bool ReadCtlFile(const std::string& path, CtlRecord& out);

// ---- Writing --------------------------------------------------------------
// The file's text: the message section, then the recipient sections
// numbered from firstNumber.
std::string CtlFileText(const CCtlParameters& message, const std::vector<CCtlParameters>& recipients, int firstNumber);

// The alert files and the control file of a message in steps, so that the
// message file can be synced between them, with the disk writes of all of
// them under way first: Stage writes each under a temporary name (which the
// router does not look at); Commit syncs them and renames them into place,
// the alerts first (their folder synced) and the control file last;
// SyncFolder then makes the control file's name durable. Stage and Commit
// answer false, with *error set to the errno, when any file could not be
// written: no file of the message is then left behind, and an older file of
// the same name stays as it was. Temporary files not committed go with the
// object. `into`, when given, is an existing file of the folder (the
// message's lock file) that the control file is written into and that
// Commit renames over the control file's name: the message is then
// unlocked as it is committed, and no file is made for the control file.
class StagedCtlFiles {
public:
    bool Stage(const std::string& messageFile, const CCtlParameters& message,
               const std::vector<CCtlParameters>& recipients, int firstNumber,
               const std::vector<std::string>& alerts = {}, int* error = nullptr, const std::string& into = {});
    bool Commit(int* error = nullptr);
    bool SyncFolder(int* error = nullptr) const;

private:
    std::string messageFile_;
    std::vector<qm::StagedFile> alerts_;
    qm::StagedFile control_;
};

// Writes the alert files and the control file of a message. Every file is
// written whole under a temporary name (which the router does not look at)
// and then renamed, so the router never reads part of one. False, with
// *error set to the errno, when any file could not be written: no file of
// this call is then left behind, and an older file of the same name stays
// as it was.
bool WriteCtlFile(const std::string& messageFile, const CCtlParameters& message,
                  const std::vector<CCtlParameters>& recipients, int firstNumber,
                  const std::vector<std::string>& alerts = {}, int* error = nullptr);

// The SMTP session's form: the message section as given, with alert_count
// set to the number of alert files; one section per recipient entry of the
// recorder from "[RCPT0]"; the recorder's alert texts as alert files.
bool StageSmtpCtlFiles(StagedCtlFiles& files, const std::string& messageFile, const CCtlParameters& message,
                       const CActionRecorder& recorder, int* error = nullptr, const std::string& into = {});
bool WriteSmtpCtlFile(const std::string& messageFile, const CCtlParameters& message, const CActionRecorder& recorder,
                      int* error = nullptr);

// POP retrieval's reduced form: "POP3", "RemoteIP" and "RecipientCount",
// then sections from "[RCPT1]" holding only "rcpt". The text alone serves
// retrieval's group store, which writes and syncs its files itself.
std::string PopCtlFileText(const std::string& remoteIp, const std::vector<std::string>& recipients);
bool WritePopCtlFile(const std::string& messageFile, const std::string& remoteIp,
                     const std::vector<std::string>& recipients, int* error = nullptr);
