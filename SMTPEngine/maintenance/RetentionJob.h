#pragma once
// The nightly retention job: removes messages in final states (3 to 9) older
// than Archiving/DeleteDays with their bodies, attachment rows and
// transcripts, old attachment files, old transcripts, bandwidth rows and
// quarantine reports. It stops between batches when the engine stops; what
// is left is collected again the next night.
#include "platform/Event.h"
#include "services/MaintenanceClock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CSmtpDB;

class CRetentionJob {
public:
    static constexpr size_t kBatchSize = 5000;

    CRetentionJob(CSmtpDB& db, const qm::Event& shutdown, const IMaintenanceClock& clock = SystemMaintenanceClock())
        : db_(db), shutdown_(shutdown), clock_(clock) {}

    // Told the size of every committed batch of message removals.
    void OnBatchCommitted(std::function<void(size_t)> observer) { batchObserver_ = std::move(observer); }

    // The whole job; true when it ran to its end.
    bool Run();

    bool CollectExpiredMessages();
    bool RemoveExpiredMessages();
    bool PurgeTranscripts();
    void PurgeBandwidth();
    void PurgeQuarantineReports();

    const std::vector<int64_t>& CollectedIds() const { return ids_; }

    // Deletes the stored attachment files (hour folders "YYYY/MM/DD/hh/",
    // names "QM" + nine digits + ".MSG") last written before the UTC time.
    // Any other file stays, and "/" and the installation root are refused.
    // Answers the number deleted, -1 when the folder was refused.
    static int DeleteOldAttachmentFiles(const std::string& folder, const qm::SystemTime& utcCutOff);

private:
    bool Stopping() const { return shutdown_.IsSet(); }
    int DeleteDays() const;

    CSmtpDB& db_;
    const qm::Event& shutdown_;
    const IMaintenanceClock& clock_;
    std::function<void(size_t)> batchObserver_;
    std::vector<int64_t> ids_;
};
