#pragma once
// Names of the files in the queue folders (the Inbound queue, the Bayes
// folders, stored attachments): "QM" or "qm", a nine-digit counter and an
// extension, numbered by a counter file "HIWATER.MRK" kept in the folder
// itself; lock files that mark a queue file still being written; temporary
// file names; and the clean-up of emptied queue folders.
//
// A name is handed out with its file already created (empty, exclusively),
// so two threads or two processes never share one. Each process lists a
// folder once and keeps its names in memory, so naming costs the same
// however many files wait in the folder.
//
// A message of the Inbound queue passes through these states, told by the
// files of its name (QM000000123 here); the writer is the SMTP session or
// POP retrieval, the reader the router, and a start sees what a crash left:
//
//   state      files                          router   at start            client
//   receiving  .LCK, .MSG growing             skips    all files removed   no reply yet
//   ended      .LCK, .MSG synced              skips    all files removed   no reply yet (rules run)
//   committed  .LCK, .MSG, .alert.n, .ctl     skips    lock removed only   none yet, or cut off
//   queued     .MSG, .alert.n, .ctl           routes   left alone          told 250 only now
//
// The lock comes before the message file and goes after the control file,
// which is written whole under a temporary name, synced, renamed, and its
// folder synced (which makes the message file's name durable too). A
// refused or abandoned message loses its files, the lock last. So the
// router never reads a message still being written, and a restart never
// drops a message the client was told 250 for. A crash after the commit
// and before the reply may have the client send the message again: it may
// arrive twice, never not at all.
#include "foundation/files/DateTime.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view kCounterSection = "Highest";
inline constexpr std::string_view kCounterKey = "Count";
inline constexpr int64_t kMaxQueueNumber = 999999999;

// A new queue file in `folder` (or, with hourFolders, in its folder
// "YYYY/MM/DD/hh/" of the local time): folder + prefix + nine digits +
// extension (a '.' is put before an extension that lacks one). Numbers whose
// file or lock file exists in any case are skipped; after 999999999 the count
// starts again at 0. The file exists, empty, when its name is returned; with
// withLockFile its lock file was created before it, so that the queue reader
// never sees the file without it. Empty when no file could be created.
// Namers of one folder take turns: the threads of a process under a lock of
// that folder, the processes under a lock of its counter file.
std::string CreateQueueFileName(const std::string& folder, std::string_view extension, std::string_view prefix = "QM",
                                bool hourFolders = false, bool withLockFile = false);

// "QM000000123.MSG" -> "QM000000123.LCK".
std::string LockFileName(const std::string& queueFile);
// Creates (or empties) and deletes a queue file's lock file; false on failure.
bool CreateLockFile(const std::string& queueFile);
bool DeleteLockFile(const std::string& queueFile);
// True when the queue file's lock file exists, in any case.
bool HasLockFile(const std::string& queueFile);

// At start, before any writer runs: every locked name of the folder is
// settled by the states above. A committed message (".MSG" and ".ctl", in
// any case) keeps its files but the temporary ones of an unfinished write,
// and loses its lock, so the router takes it; every other locked name loses
// all its files, the lock last. Answers the number of messages kept.
int SettleLockedQueueFiles(const std::string& folder);

// The folder for temporary files (setting Temp of section Directories): the
// engine sets it when it loads or reloads its settings.
void SetTempFolder(const std::string& folder);
std::string TempFolder();
// A new temporary file in TempFolder(); empty when none is set.
std::string MakeTempFileName();
// A new temporary file in `folder` (with or without its trailing '/'):
// "QM", a hexadecimal number and ".TMP", created empty and exclusively,
// readable by its owner only. Empty when none could be created.
std::string MakeTempFileName(const std::string& folder);

// "<Quillmere-FYYYYMMDDhhmm.AAmmssSSS<file>@<host>>" for a queue file, in
// local time.
std::string MakeMessageID(const std::string& queueFile, std::string_view host);
std::string MakeMessageID(const std::string& queueFile, std::string_view host, const SystemTime& local);

// Counts the files below the folder (counter files aside) and removes every
// folder left empty, the given one included, with its counter file.
int CleanupQueueDir(const std::string& folder);

// Files (not folders) of the folder matching the mask whose last write lies
// strictly before the UTC time: counted, or deleted (with recurse also in
// every subfolder, whose empty folders stay). Delete answers the number
// deleted in the folder itself.
int CountFilesOlderThan(const SystemTime& utc, const std::string& folder, std::string_view mask);
int DeleteFilesOlderThan(const std::string& folder, std::string_view mask, bool recurse, const SystemTime& utc);

} // namespace qm
