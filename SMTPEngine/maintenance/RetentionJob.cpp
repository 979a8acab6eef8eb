/*
 * Applies the retention settings to the database and the attachment folder. Run goes through the
 * steps in order: CollectExpiredMessages fills ids_, RemoveExpiredMessages works through that list
 * in batches and then cleans the attachment files, and the transcript, bandwidth and quarantine
 * purges follow, each by its own settings check. The shutdown event is looked at between steps and
 * between batches, so a stop waits at most for the work in hand. Settings are read afresh in each
 * step, so a change made during a run affects the steps still to come.
 */
#include "SMTPEngine/maintenance/RetentionJob.h"

#include "foundation/log/MaintenanceLog.h"
#include "database/connection/GlobalSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/fb/FbTimestamp.h"
#include "database/messages/Messages.h"
#include "database/messages/Quarantine.h"
#include "database/messages/TrafficStatistics.h"
#include "database/messages/Transcripts.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/QueueFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <span>

namespace {

const CGlobalSettingsMap& Archiving() { return GlobalSettings("Archiving"); }

// Only the action value 1 turns message retention on; a missing setting counts as 0 and keeps
// everything.
bool MessageRetentionOn() { return Archiving().GetInt("MsgRetentionAction", 0) == 1; }

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

qm::SystemTime DaysBefore(const qm::SystemTime& utc, int days) {
    qm::SystemTime out;
    qm::AddDays(utc, out, -int64_t(days));
    return out;
}

// The length must match exactly: for a count of 2, "07" passes and "7" does not. The unsigned char
// parameter matters, because isdigit is undefined for negative values.
bool AllDigits(const std::string& text, size_t count) {
    return text.size() == count &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "YYYY/MM/DD/hh/QMnnnnnnnnn.MSG" below the folder, as the attachment store names its files.
bool IsStoredAttachment(const std::filesystem::path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    // Four folders and the file name make five parts; a file at any other level is not the
    // store's.
    if (parts.size() != 5) return false;
    if (!AllDigits(parts[0], 4) || !AllDigits(parts[1], 2) || !AllDigits(parts[2], 2) || !AllDigits(parts[3], 2))
        return false;
    const std::string& name = parts[4];
    // Two letters, nine digits and a four-character extension make 15, as in "QM000000123.MSG".
    // The checks on positions 0, 2 and 11 below rely on this length.
    if (name.size() != 15) return false;
    if (std::toupper(static_cast<unsigned char>(name[0])) != 'Q' ||
        std::toupper(static_cast<unsigned char>(name[1])) != 'M')
        return false;
    if (!AllDigits(name.substr(2, 9), 9)) return false;
    std::string extension = name.substr(11);
    for (char& c : extension) c = char(std::toupper(static_cast<unsigned char>(c)));
    return extension == ".MSG";
}

// Makes "/data/" and "/data" compare equal, while a lone "/" is kept rather than turned into an
// empty path.
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

} // namespace

int CRetentionJob::DeleteDays() const { return Archiving().GetInt("DeleteDays", 0); }

int CRetentionJob::DeleteOldAttachmentFiles(const std::string& folder, const qm::SystemTime& utcCutOff) {
    std::error_code error;
    // Links and ".." are resolved before the checks below, so a folder written as "/data/.." is
    // recognised as the root.
    const std::filesystem::path base = std::filesystem::weakly_canonical(folder, error);
    if (error || folder.empty()) return -1;
    const std::string root = InstallRoot();
    const std::filesystem::path install =
        root.empty() ? std::filesystem::path() : std::filesystem::weakly_canonical(root, error);
    // A mis-set folder must not take unrelated files with it.
    if (base == base.root_path() ||
        (!install.empty() && WithoutTrailingSlashes(install.string()) == WithoutTrailingSlashes(base.string())))
        return -1;
    const int64_t cutOff = qm::SystemTimeToUnix(utcCutOff);
    int deleted = 0;
    // The paths are gathered first and deleted after the walk, so the iterator does not run over a
    // tree that is changing under it.
    std::vector<std::filesystem::path> old;
    for (auto it = std::filesystem::recursive_directory_iterator(base, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // Depth counts from 0 at the year folder, which puts the hour folder at 3 and its files at
        // 4. Anything deeper cannot match, so the walk does not descend further.
        if (it.depth() > 4) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        // lstat judges a symbolic link as a link, so it is passed over and its target's age does
        // not count.
        if (lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (!IsStoredAttachment(it->path().lexically_relative(base))) continue;
        if (int64_t(info.st_mtime) < cutOff) old.push_back(it->path());
    }
    // A file that cannot be removed is left out of the count and does not stop the others.
    for (const auto& path : old)
        if (std::filesystem::remove(path, error)) ++deleted;
    return deleted;
}

bool CRetentionJob::Run() {
    LogSystemText(1717);
    CollectExpiredMessages();
    if (Stopping()) return false;
    // The removal answers false only when the engine is stopping, so database errors in a batch do
    // not keep the later purges from running.
    if (!RemoveExpiredMessages()) return false;
    if (Stopping()) return false;
    // The result is dropped on purpose of order: false can also mean a day count of 0, which must
    // not end the job. A stop is caught by the next check.
    PurgeTranscripts();
    if (Stopping()) return false;
    PurgeBandwidth();
    if (Stopping()) return false;
    PurgeQuarantineReports();
    LogSystemText(1718);
    return true;
}

bool CRetentionJob::CollectExpiredMessages() {
    // The list is rebuilt on each run, so ids left from a stopped run are not used again.
    ids_.clear();
    int daysRead = 0;
    // States 3 to 9 share one setting triple; 1, 2, 10 and 11 are never purged.
    for (int32_t state = 3; state <= 9; ++state) {
        // With retention off nothing is read, and the log line below reports 0 messages and 0
        // days.
        if (!MessageRetentionOn()) continue;
        daysRead = DeleteDays();
        if (daysRead > 0) ReadMsgIdsByState(daysRead, db_, state, ids_);
    }
    LogSystemText(1196, int(ids_.size()), daysRead);
    return true;
}

bool CRetentionJob::RemoveExpiredMessages() {
    const auto start = std::chrono::steady_clock::now();
    LogSystemText(1206);
    // One commit per batch keeps the transactions bounded: 12000 ids go as 5000, 5000 and 2000.
    for (size_t from = 0; from < ids_.size(); from += kBatchSize) {
        const size_t count = std::min(kBatchSize, ids_.size() - from);
        // A message that cannot be removed is reported by RemoveMessage; the rest go on.
        const bool committed = RunDbCall(db_, [&](DbCall& call) {
            for (size_t i = from; i < from + count; ++i) RemoveMessage(call.St(), db_, ids_[i]);
            call.Commit();
            return true;
        });
        // A batch that was not committed is not reported to the observer, and the loop goes on
        // with the next one.
        if (committed && batchObserver_) batchObserver_(count);
        // Checked only after a batch has ended, so a stop does not cut one in half.
        if (Stopping()) {
            LogSystemText(1207);
            return false;
        }
    }
    const int days = DeleteDays();
    // The files are chosen by their own age and name, not by the ids removed above, so this also
    // runs when the list was empty.
    if (MessageRetentionOn() && days > 0)
        DeleteOldAttachmentFiles(GlobalSettings("Directories").GetString("Attachments"),
                                 DaysBefore(clock_.UtcNow(), days));
    if (Stopping()) {
        LogSystemText(1207);
        return false;
    }
    // Empty hour folders go; the Attachments folder itself stays.
    std::error_code error;
    const std::string folder = GlobalSettings("Directories").GetString("Attachments");
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_directory(error) && AllDigits(entry.path().filename().string(), 4))
            qm::CleanupQueueDir(entry.path().string() + "/");
    LogSystemText(1198, SecondsSince(start));
    return true;
}

// Answers true when transcript retention is off or the purge finished, false when the day count is
// not positive or the engine is stopping.
bool CRetentionJob::PurgeTranscripts() {
    if (Archiving().GetInt("MsgTScriptRetention", 0) != 1) return true;
    const int days = Archiving().GetInt("DeleteMsgTScriptDays", 0);
    if (days <= 0) {
        LogSystemText(1202);
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    LogSystemText(1655);
    const fb::Timestamp cutOff = fb::Timestamp::FromUnixTime(qm::SystemTimeToUnix(DaysBefore(clock_.UtcNow(), days)));
    std::vector<int64_t> logIds;
    ReadTranscriptIdsBefore(db_, cutOff, logIds);
    for (size_t from = 0; from < logIds.size(); from += kBatchSize) {
        // The last batch is cut to what is left, since subspan must not reach past the end of the
        // list.
        const size_t count = std::min(kBatchSize, logIds.size() - from);
        RemoveMessageLogs(db_, std::span<const int64_t>(logIds).subspan(from, count));
        if (Stopping()) {
            LogSystemText(1207);
            return false;
        }
    }
    LogSystemText(1656, SecondsSince(start));
    LogSystemText(1195, int(logIds.size()), days);
    return true;
}

void CRetentionJob::PurgeBandwidth() {
    if (!Archiving().GetBool("DeleteBandwidth", false)) return;
    const int days = Archiving().GetInt("DeleteBandwidthDays", 0);
    // Zero or fewer days would put the cut-off at the present or later, so the purge is refused
    // and logged instead.
    if (days <= 0) {
        LogSystemText(1200);
        return;
    }
    LogSystemText(ExpireBandwidth(days, db_) ? 1197 : 1199, days);
}

// Has no settings of its own: reports follow the same switch and day count as the messages.
void CRetentionJob::PurgeQuarantineReports() {
    if (!MessageRetentionOn()) return;
    const int days = DeleteDays();
    if (days <= 0) {
        LogSystemText(1204);
        return;
    }
    LogSystemText(ExpireQuarantineReports(days, db_) ? 1205 : 1203, days);
}
