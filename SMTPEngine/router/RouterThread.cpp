/*
 * Takes the messages waiting in the Inbound folder, turns each recipient into a database row with
 * a copy of its own, and then starts the send and POP threads that have work. A pass runs on the
 * timer, on the queue signal and once more at shutdown. Messages with plain recipients are held
 * and stored as a group in one commit, while the others go through RouteMessage one at a time.
 * Both paths work on control_, messagePath_ and controlPath_, which describe one message at a
 * time. For crash recovery a recipient's pending mark reaches the control file before its row is
 * committed, and the message's files go only when all its recipients are done.
 */
#include "SMTPEngine/router/RouterThread.h"

#include "SMTPEngine/notices/DeliveryNotices.h"
#include "database/connection/GlobalSettings.h"
#include "SMTPEngine/router/RouteSigning.h"
#include "database/connection/DbUtilities.h"
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Disclaimers.h"
#include "database/directory/PopSources.h"
#include "database/messages/Messages.h"
#include "database/screendata/Lists.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/Log.h"
#include "foundation/mail/AttachmentSplit.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadPriority.h"
#include "platform/Tick.h"
#include "platform/UniqueFd.h"
#include "platform/Waitable.h"
#include "screening/verify/HelperSocketWait.h"
#include "services/Services.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <map>
#include <type_traits>

namespace {

// Serves as the thread's timer period, as the longest stretch of a pass before deliveries are
// scheduled again, and as the period of the helper socket's wait.
constexpr uint32_t kPeriodMs = 2000;

// The helper's wait ends on one object; this one is signalled by the thread's
// stop event or by a message that ends the thread (WM_QUIT), as the thread's
// own loop is. Both descriptors sit in one epoll set, readable while either is.
class StopOrQuit : public qm::Waitable {
public:
    using MessageHandler = std::function<bool(const qm::ThreadMessage&)>;
    // `stop` may be null, in which case only the thread's message queue is watched. The pointer is
    // borrowed and must outlive this object.
    StopOrQuit(qm::Waitable* stop, MessageHandler handle)
        : stop_(stop), handle_(std::move(handle)), set_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (stop_) Watch(stop_->WaitFd(), stop_->WaitInterest());
        Watch(qm::detail::MessageQueueFd(), qm::kWaitReadable);
    }
    StopOrQuit(const StopOrQuit&) = delete;
    StopOrQuit& operator=(const StopOrQuit&) = delete;

    int WaitFd() const override { return set_.get(); }
    bool TryAcquire(short) override {
        // The stop object is asked first, with a poll that does not wait, because readiness of the
        // epoll set does not tell which of the two descriptors caused it. When the stop is
        // acquired, the queued messages are left untaken.
        if (stop_) {
            pollfd ready{stop_->WaitFd(), stop_->WaitInterest(), 0};
            if (::poll(&ready, 1, 0) > 0 && stop_->TryAcquire(ready.revents)) return true;
        }
        // The messages queued now, handled as the thread's loop handles a
        // batch: every one of them, even after one that ends the thread.
        bool quit = false;
        for (const qm::ThreadMessage& message : qm::TakeThreadMessages())
            if (handle_(message)) quit = true;
        return quit;
    }

private:
    // Without EPOLLET the registration is level-triggered: the set stays readable as long as the
    // descriptor does, so a wake-up that was not acted on is not lost.
    void Watch(int fd, short interest) {
        epoll_event event{};
        event.events = uint32_t(interest); // poll's bits, which epoll shares
        event.data.fd = fd;
        ::epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd, &event);
    }

    qm::Waitable* stop_;
    MessageHandler handle_;
    qm::UniqueFd set_;
};

// A file name of a stem and `extension` (any case): ".msg" alone names no message.
bool HasStemAndExtension(std::string_view name, std::string_view extension) {
    return name.size() > extension.size() && StringEndsWith(name, extension);
}

// The held copies kept in memory: each up to the first size, all of a
// group's together up to the second (a message may have many recipients).
constexpr size_t kCopyInMemoryBytes = 32 * 1024;
constexpr size_t kHeldCopiesInMemoryBytes = 4 * 1024 * 1024;

// "/in/qm1.msg" gives "/in/qm1.ctl". The path needs an extension, as every name found by the pass
// has; otherwise the last dot could be one in a folder's name.
std::string CtlPathOf(const std::string& messageFile) { return messageFile.substr(0, messageFile.rfind('.')) + ".ctl"; }

// Changes ASCII letters only, so "qm1.Lck" and "QM1.msg" both give "QM1" and meet in the lock
// listing.
std::string UpperStem(const std::string& fileName) {
    std::string stem = fileName.substr(0, fileName.rfind('.'));
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return stem;
}

// The lock files of the Inbound folder, listed once per pass instead of once
// per message, which made a pass cost the square of the backlog. Listed after
// the messages: a message's lock is made before its file, so the lock of
// every message found was there when this listing began and is in it unless
// it went meanwhile. A listed lock is looked at again when its message's turn
// comes, so a message committed during the pass is taken in the same pass.
class InboundLocks {
public:
    explicit InboundLocks(const std::string& folder) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (HasStemAndExtension(name, ".lck")) locks_.emplace(UpperStem(name), entry.path().string());
        }
    }
    // Any case of the lock's name counts.
    bool Holds(const std::string& messageFile) const {
        // Names that differ only in case can exist side by side here, so one stem may have several
        // locks; the message waits while at least one of them still exists.
        const auto [first, last] = locks_.equal_range(UpperStem(messageFile.substr(messageFile.rfind('/') + 1)));
        std::error_code error;
        return std::any_of(first, last, [&error](const auto& lock) { return std::filesystem::exists(lock.second, error); });
    }

private:
    std::multimap<std::string, std::string> locks_; // upper-case stem -> path as spelt
};

const char* LogWord(int state) {
    switch (state) {
        case kMsgQueued:
            return "Queued;";
        case kMsgBad:
            return "Bad;";
        case kMsgQuarantined:
            return "Quarantined;";
        case kMsgDeleted:
            return "Deleted;";
        case kMsgRefused:
            return "Rejected;";
        case kMsgHeld:
            return "Hold;";
        default:
            return "";
    }
}

// Splits at commas; double quotes protect a comma and are dropped.
std::vector<std::string> SplitAddresses(const std::string& list) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    for (char c : list) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    out.push_back(current);
    for (auto& address : out) TrimString(address);
    out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
    return out;
}

// An unreadable or absent file counts as 0 bytes; the caller cannot tell it from an empty one.
int64_t FileSize(const std::string& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<int64_t>(size);
}

} // namespace

// The shutdown handle must be pushed first: OnHandleSignalled and RunHelperSocket both take index
// 0 for it. `queued` is optional, and without it the timer alone starts the passes.
CRouterThread::CRouterThread(qm::Waitable* shutdown, qm::Waitable* queued, Services& services) : services_(services) {
    m_name = "Router Thread";
    m_period = kPeriodMs;
    m_handles.push_back(shutdown);
    if (queued) m_handles.push_back(queued);
}

CRouterThread::~CRouterThread() = default;

bool CRouterThread::OnStartup() {
    qm::YieldToIntake();
    return CThread::OnStartup();
}

// The shutdown handle starts no pass here, since OnShutdown makes the last one itself. Another
// handle means new mail and is answered with a pass at once instead of at the next timer.
bool CRouterThread::OnHandleSignalled(int index) {
    if (index == 0) return true;
    RoutingPass(GlobalSettings("Directories").GetString("Inbound"));
    return false;
}

void CRouterThread::OnTimer() { RoutingPass(GlobalSettings("Directories").GetString("Inbound")); }

void CRouterThread::OnShutdown() {
    // Mail accepted just before the stop is stored now, not at the next start.
    RoutingPass(GlobalSettings("Directories").GetString("Inbound"));
    CThread::OnShutdown();
}

// A database set in db_ takes precedence over the thread's own. The cast is to a reference, so a
// Database() of another type throws std::bad_cast rather than giving null.
CSmtpDB& CRouterThread::Db() { return db_ ? *db_ : dynamic_cast<CSmtpDB&>(Database()); }

uint32_t CRouterThread::Tick() const { return tick_ ? tick_() : qm::TickCount(); }

// Answers how many messages were finished, that is, had their files handed to the remover.
// Messages kept for another pass or moved to Bad are not counted. With an empty folder name
// nothing is listed, but deliveries are still scheduled.
int CRouterThread::RoutingPass(const std::string& inbound) {
    int finished = 0;
    std::vector<std::string> messages;
    std::error_code error;
    if (!inbound.empty())
        for (const auto& entry : std::filesystem::directory_iterator(inbound, error))
            if (entry.is_regular_file(error) && HasStemAndExtension(entry.path().filename().string(), ".msg"))
                messages.push_back(entry.path().string());
    if (!messages.empty()) {
        // Directory order is arbitrary; sorting makes the pass take the messages in the order of
        // their paths.
        std::sort(messages.begin(), messages.end());
        const InboundLocks locks(inbound);
        auto& directories = GlobalSettings("Directories");
        tempFolder_ = directories.GetString("Temp");
        // Read once here, so every copy written in this pass follows the same settings, and a
        // change takes effect with the next pass that finds messages.
        rewrite_ = RewriteSettings();
        rewrite_.heloDomainName = GlobalSettings("Domain").GetString("HeloDomainName");
        rewrite_.insertSpfHeader = GlobalSettings("SPFSenderIDOptions").GetBool("InsertSPFHeader", false);
        rewrite_.noReceivedHeaderOnNone = GlobalSettings("SPFSenderIDOptions").GetBool("NoReceivedHeaderOnNone", false);
        rewrite_.insertLookupHeader = GlobalSettings("ReverseLookup").GetBool("InsertLookupHeader", true);
        uint32_t mark = Tick();
        for (const std::string& path : messages) {
            // A long backlog must not keep stored mail from going out. With a mark of 1000, a tick
            // of 3001 gives 2001, above the period of 2000, and deliveries are scheduled before
            // the next message. The unsigned difference stays right when the tick count wraps to
            // 0.
            if (Tick() - mark > m_period) {
                ScheduleDeliveries();
                mark = Tick();
            }
            if (locks.Holds(path)) continue; // still being written
            MessageRecord message;
            message.messageFile = path;
            messagePath_ = path;
            const std::string ctl = CtlPathOf(path);
            std::string name = path.substr(path.rfind('/') + 1);
            bool done;
            if (ReadControlFile(ctl)) {
                if (Holdable()) {
                    LogText(1373, name.c_str());
                    HoldMessage(message);
                    // HoldMessage has already emptied control_, so the loop goes on without
                    // FinishMessage; ReleaseHeld calls that for each held message once its rows
                    // are stored.
                    if (held_.size() >= kHeldMessages) finished += ReleaseHeld();
                    continue;
                }
                // The messages held so far are finished first, in their order.
                RouteControl read = std::move(control_);
                // ReleaseHeld works through control_ and both path members for each held message.
                // The control file just read was therefore moved aside, and all three are put back
                // before this message is routed.
                finished += ReleaseHeld();
                control_ = std::move(read);
                messagePath_ = path;
                controlPath_ = ctl;
                LogText(1373, name.c_str());
                done = RouteMessage(message);
                SendAlerts(message);
                LogLine("----------", LogRouting);
            } else {
                // Here nothing needs to be saved first: the read failed, and this branch works
                // from the local path, name and ctl only.
                finished += ReleaseHeld();
                // Kept for the administrator rather than deleted unseen.
                std::string bad = inbound + (inbound.back() == '/' ? "" : "/") + "Bad";
                std::filesystem::create_directories(bad, error);
                std::filesystem::rename(path, bad + "/" + name, error);
                LogFormat(LogRouting, "%s has no readable control file; moved to %s", name.c_str(), bad.c_str());
                // `error` still holds the result of the rename. The control file goes only when
                // the message has really been moved; otherwise both stay and the next pass meets
                // them again.
                if (!error) std::filesystem::remove(ctl, error);
                done = false;
            }
            // For a message moved to Bad this only resets the state, because done is false and no
            // marks are unsaved.
            if (FinishMessage(path, done)) ++finished;
        }
        finished += ReleaseHeld();
    }
    remover_.Drain();
    const bool due = ScheduleDeliveries();
    freedMemory_.AfterPass(!messages.empty() || due);
    return finished;
}

// `done` means that every recipient is dealt with. If it is not, marks that exist only in memory
// are written now, so that the next pass skips the stored recipients. Should that write fail, the
// pending marks already on disk make the next pass ask the database instead.
bool CRouterThread::FinishMessage(const std::string& path, bool done) {
    if (!done && marksUnsaved_ && !control_.Write(path))
        LogFormat(LogRouting, "Unable to mark the stored recipients in %s", controlPath_.c_str());
    marksUnsaved_ = false;
    control_ = RouteControl();
    if (!done) return false;
    // The message goes first: a control file without it is never routed.
    // Until both are gone a restart finds every row stored and marks it so.
    remover_.Remove(path, CtlPathOf(path));
    return true;
}

// True when the message can wait in the group: it did not come by POP3, has no alerts, which only
// the single path sends, and has at least one recipient, all of them plain and listed once.
bool CRouterThread::Holdable() const {
    const CCtlParameters& params = control_.parameters;
    if (params.Get(ctl::Pop3) || params.Get(ctl::AlertCount) != 0 || control_.recipients.empty()) return false;
    std::set<std::string> addresses;
    for (const CCtlParameters& rcpt : control_.recipients) {
        // A recipient stored or marked by an earlier pass, a redirect and a
        // learning address each take the path of their own; so does a
        // rejected one, whose notice must not go out before its mark is on
        // disk.
        if (rcpt.Get(ctl::Routed) || rcpt.Get(ctl::Pending) || !rcpt.Get(ctl::Redirect).empty() ||
            rcpt.Get(ctl::LearnSpam) || rcpt.Get(ctl::LearnHam) || rcpt.Get(ctl::Reject))
            return false;
        std::string address = rcpt.Get(ctl::Rcpt);
        MakeLowerUtf8(address);
        if (!addresses.insert(address).second) return false; // listed twice: marked on its own
    }
    return true;
}

void CRouterThread::HoldMessage(MessageRecord& message) {
    // Must run before the control text is made below: it puts the TakenAt time into the
    // parameters, and a later pass finds a committed row by that time.
    StartMessage(message);
    HeldMessage held;
    held.path = messagePath_;
    for (CCtlParameters& rcpt : control_.recipients) rcpt.Set(ctl::Pending, true);
    // Staged only; the marks reach the disk with those of the whole group when ReleaseHeld commits
    // them. When staging fails, the message is left out of the group with its files untouched, so
    // a later pass takes it again.
    if (!heldControls_.Stage(controlPath_,
                             CtlFileText(control_.parameters, control_.recipients, 0))) {
        LogFormat(LogRouting, "Unable to mark the recipients to be stored in %s", controlPath_.c_str());
        LogLine("----------", LogRouting);
        control_ = RouteControl();
        return;
    }
    // Tells PrepareRow that the rows are stored later, so that it may keep a copy in memory or
    // leave its writing to copies_. It is reset right after the loop, because the single path
    // needs its copies at once.
    holding_ = true;
    for (CCtlParameters& rcpt : control_.recipients) {
        ReadyRow ready;
        switch (PrepareRow(rcpt, message, StateOf(rcpt), true, ready)) {
            case Prepared::Row:
                held.rows.push_back(std::move(ready));
                break;
            case Prepared::Done: // learning addresses are not held
                break;
            case Prepared::Failed:
                // The message's other recipients are still stored; this one keeps the message's
                // files in place, and the next pass tries it again.
                held.allDone = false;
                break;
        }
    }
    holding_ = false;
    LogLine("----------", LogRouting);
    // The rows point into the recipients, which move along with their
    // vector; a copy (a move that may throw) would leave them behind.
    static_assert(std::is_nothrow_move_constructible_v<HeldMessage>);
    held.control = std::move(control_);
    control_ = RouteControl();
    held_.push_back(std::move(held));
}

// Stores the held messages in a fixed order: pending marks to disk, copies completed, all rows in
// one commit, then each message marked and finished. Answers how many were finished. Afterwards
// the group is empty and control_ is reset.
int CRouterThread::ReleaseHeld() {
    if (held_.empty()) return 0;
    // The pending marks are on disk before any row is committed.
    const std::vector<bool> marked = heldControls_.Commit();
    // Must precede the collecting of row pointers below: it can erase rows, which shifts the ones
    // behind them and would leave such pointers on the wrong row.
    TakeCopies();
    std::vector<MessageRecord*> rows;
    for (size_t i = 0; i < held_.size(); ++i)
        if (marked[i])
            for (ReadyRow& one : held_[i].rows) rows.push_back(&one.row);
    // One commit for the rows of every held message; when it fails, each
    // message's rows are stored as they would be alone.
    const bool together = !rows.empty() && WriteMessagesTogether(rows, Db());
    int finished = 0;
    for (size_t i = 0; i < held_.size(); ++i) {
        HeldMessage& held = held_[i];
        control_ = std::move(held.control);
        messagePath_ = held.path;
        controlPath_ = CtlPathOf(held.path);
        bool done = held.allDone;
        // marked[i] belongs to held_[i]. Without its mark on disk, a row committed just before a
        // crash would be stored a second time after it, so this message's rows were kept out of
        // the commit and its finished copies are removed here.
        if (!marked[i]) {
            LogFormat(LogRouting, "Unable to mark the recipients to be stored in %s", controlPath_.c_str());
            std::error_code error;
            for (const ReadyRow& one : held.rows)
                if (!one.row.messageFile.empty()) std::filesystem::remove(one.row.messageFile, error);
            // Nothing of it was stored: the next pass routes it whole.
            control_ = RouteControl();
            continue;
        }
        // After the common commit every row of this message is stored, so only the temporary
        // copies and the marks are left to do. Otherwise StoreTogether tries again with this
        // message's rows alone, so one bad row cannot hold up the other messages.
        if (together) {
            RemoveCopies(held.rows);
            if (!MarkStored(held.rows, std::vector<bool>(held.rows.size(), true))) done = false;
        } else if (!StoreTogether(held.rows)) {
            done = false;
        }
        if (FinishMessage(held.path, done)) ++finished;
    }
    held_.clear();
    // The memory limit applies to a group, so the count starts again with the next one.
    heldCopyBytes_ = 0;
    return finished;
}

// Waits for the copies given to copies_ and puts each file's path into the row that holds its
// index. An empty path means the copy was not written: that row is dropped and its message stays
// unfinished, so the recipient is tried again in a later pass.
void CRouterThread::TakeCopies() {
    const std::vector<std::string> files = copies_.Finish();
    for (HeldMessage& held : held_) {
        auto& rows = held.rows;
        for (ReadyRow& one : rows)
            if (one.copy != kNoCopy) one.row.messageFile = files[one.copy];
        const auto unwritten = std::remove_if(rows.begin(), rows.end(), [](const ReadyRow& one) {
            return one.copy != kNoCopy && one.row.messageFile.empty();
        });
        if (unwritten == rows.end()) continue;
        LogFormat(LogRouting, "Unable to write a recipient's copy of %s", held.path.c_str());
        rows.erase(unwritten, rows.end());
        held.allDone = false;
    }
}

// Reserves room for the copy in the group's memory when it answers true, so it must be asked once
// per copy. With 4,190,000 bytes already held, a copy of 5,000 would make 4,195,000, above the
// limit of 4,194,304, and goes to a file. So does an empty copy, because an empty messageText
// could not be told from having none.
bool CRouterThread::KeepInMemory(const std::string& copy) {
    if (copy.empty() || copy.size() > kCopyInMemoryBytes || heldCopyBytes_ + copy.size() > kHeldCopiesInMemoryBytes ||
        !StoredWhole(copy))
        return false;
    heldCopyBytes_ += copy.size();
    return true;
}

// Disclaimers and signatures are applied to a finished file, so a copy that needs one cannot take
// the in-memory path. In states other than queued and quarantined neither is applied, and the copy
// is plain whatever the parameters say.
bool CRouterThread::PlainCopy(const CCtlParameters& rcpt, int state) const {
    if (state != kMsgQueued && state != kMsgQuarantined) return true;
    const CCtlParameters& params = control_.parameters;
    return rcpt.Get(ctl::DisclaimerCount) == 0 && !params.Get(ctl::DKSign) && !params.Get(ctl::DKIMSign);
}

bool CRouterThread::ReadControlFile(const std::string& path) {
    controlPath_ = path;
    return control_.Read(path);
}

// Answers whether the recipient may be regarded as done; false means that its mark could not be
// secured and the message must stay unfinished.
bool CRouterThread::MarkDone(CCtlParameters& rcpt) {
    rcpt.Set(ctl::Routed, true);
    // A pending mark on disk already covers a crash from here on (the row is
    // found in the database then), so this mark waits for the file's next
    // write; a finished message needs none, its files go.
    if (rcpt.Get(ctl::Pending)) {
        marksUnsaved_ = true;
        return true;
    }
    // Reached without a pending mark, for instance by a learning address that is listed twice and
    // produces no row. Nothing on disk covers it, so the mark is written at once.
    if (control_.Write(messagePath_)) return true;
    LogFormat(LogRouting, "Unable to mark a stored recipient in %s", controlPath_.c_str());
    return false;
}

// Sets up what holds for the whole message before a recipient is looked at. A limit of 0 turns the
// loop check off; with a limit of 20, a hop count of 20 still passes and 21 counts as looping.
void CRouterThread::StartMessage(MessageRecord& message) {
    const CCtlParameters& params = control_.parameters;
    int hops = params.Get(ctl::HopCount);
    int maxHops = GlobalSettings("Special").GetInt("MaxHopCount", 0);
    looping_ = maxHops > 0 && hops > maxHops;
    if (looping_) LogText(1477, hops);
    messageLogged_ = false;
    TakenAt(message);
    if (!params.Get(ctl::Pop3)) message.mailfrom = params.Get(ctl::EnvelopeSender);
}

// The order decides: a discard wins over a mail loop, and a loop wins over a hold or quarantine.
// Call it once per recipient and before PrepareRow, because DecideQuarantine may append text
// modifications that the rewrite then carries out; a second call would append them again.
int CRouterThread::StateOf(CCtlParameters& rcpt) {
    const std::string fileinto = rcpt.Get(ctl::FileInto);
    if (rcpt.Get(ctl::Discard)) return kMsgDeleted;
    if (looping_) return kMsgBad;
    if (fileinto.empty()) return kMsgQueued;
    if (fileinto == "hold") return kMsgHeld;
    int state;
    DecideQuarantine(fileinto, rcpt, state);
    return state;
}

// Stores a message's rows together where it can and then sends the redirect copies. Answers true
// only when every recipient and redirect is both done and marked; otherwise the files stay, and
// the next pass continues from the marks.
bool CRouterThread::RouteMessage(MessageRecord& message) {
    StartMessage(message);
    if (control_.parameters.Get(ctl::Pop3)) return RoutePopMessage(message);

    std::vector<bool> markedNow;
    // Nothing has been stored yet at this point, so giving up here costs only a repeat in the next
    // pass.
    if (!MarkPendingTogether(markedNow)) return false;
    bool allDone = true;
    std::set<std::string> handled;
    std::vector<ReadyRow> together;
    for (size_t i = 0; i < control_.recipients.size(); ++i) {
        CCtlParameters& rcpt = control_.recipients[i];
        // A recipient that is redirected without a copy gets no row; its target addresses are
        // served further down.
        if (!rcpt.Get(ctl::Redirect).empty() && !rcpt.Get(ctl::RedirectCopy)) continue;
        // Noted before the check for an earlier pass, so that a redirect to a recipient already
        // stored then does not send a second copy either.
        handled.insert(rcpt.Get(ctl::Rcpt));
        if (rcpt.Get(ctl::Routed)) continue; // stored by an earlier pass
        // A mark that was not made in this pass is left from an earlier one, whose row may or may
        // not have been committed; only the database can tell. If the row is absent, the recipient
        // is stored below like a new one.
        if (rcpt.Get(ctl::Pending) && !markedNow[i] && RowCommitted(rcpt, message)) {
            // A crash came between the row's commit and its mark.
            if (!MarkDone(rcpt)) allDone = false;
            continue;
        }
        const int state = StateOf(rcpt);
        if (!rcpt.Get(ctl::Pending)) {
            // An address listed twice is marked and stored on its own; the
            // rows before it go first, so that rows keep the file's order.
            if (!StoreTogether(together)) allDone = false;
            if (!DeliverRecipient(rcpt, message, state, true) || !MarkDone(rcpt)) allDone = false;
            continue;
        }
        ReadyRow ready;
        switch (PrepareRow(rcpt, message, state, true, ready)) {
            case Prepared::Row:
                together.push_back(std::move(ready));
                break;
            case Prepared::Done:
                if (!MarkDone(rcpt)) allDone = false;
                break;
            case Prepared::Failed:
                allDone = false;
                break;
        }
    }
    if (!StoreTogether(together)) allDone = false;

    // The set removes duplicates, so an address that several recipients redirect to gets one copy.
    // Addresses with a row of their own are left out.
    std::set<std::string> redirects;
    for (const CCtlParameters& rcpt : control_.recipients)
        for (const std::string& address : SplitAddresses(rcpt.Get(ctl::Redirect)))
            if (!handled.count(address)) redirects.insert(address);
    std::set<std::string> sent = control_.RedirectsDone();
    for (const std::string& address : redirects) {
        if (sent.count(address)) continue;
        if (!SendRedirectCopy(address, message)) {
            allDone = false;
            continue;
        }
        control_.AddRedirectDone(address);
        // Written after each copy rather than once at the end, so that a restart does not repeat
        // the redirects already noted.
        if (!control_.Write(messagePath_)) allDone = false;
    }
    return allDone;
}

// Marks all eligible recipients with a single write of the control file. markedNow runs parallel
// to the recipients and separates marks made here, which have no row yet, from those an earlier
// pass left. Answers false when the write failed.
bool CRouterThread::MarkPendingTogether(std::vector<bool>& markedNow) {
    auto& recipients = control_.recipients;
    markedNow.assign(recipients.size(), false);
    // The database finds a row by its address: one pending mark must never
    // stand for two rows, so an address listed twice is marked on its own,
    // just before its row.
    std::map<std::string, int> unrouted;
    for (const CCtlParameters& rcpt : recipients) {
        if (rcpt.Get(ctl::Routed)) continue;
        std::string address = rcpt.Get(ctl::Rcpt);
        MakeLowerUtf8(address);
        ++unrouted[address];
    }
    bool any = false;
    for (size_t i = 0; i < recipients.size(); ++i) {
        CCtlParameters& rcpt = recipients[i];
        if (rcpt.Get(ctl::Routed) || rcpt.Get(ctl::Pending)) continue;
        if (!rcpt.Get(ctl::Redirect).empty() && !rcpt.Get(ctl::RedirectCopy)) continue;
        std::string address = rcpt.Get(ctl::Rcpt);
        MakeLowerUtf8(address);
        if (unrouted[address] > 1) continue;
        rcpt.Set(ctl::Pending, true);
        markedNow[i] = any = true;
    }
    // When nothing was marked, the file on disk is already right and is not written again.
    if (!any || control_.Write(messagePath_)) return true;
    LogFormat(LogRouting, "Unable to mark the recipients to be stored in %s", controlPath_.c_str());
    return false;
}

// Chooses between quarantine and delivery for a recipient whose FileInto is neither empty nor
// "hold". Administrator mail, and spam for a recipient without a user, is quarantined without
// reading settings. Otherwise the user's or the domain's quarantine settings decide, and mail that
// is not held goes out with a subject tag, a header, both or neither.
void CRouterThread::DecideQuarantine(const std::string& fileinto, CCtlParameters& rcpt, int& state) {
    const int64_t userId = rcpt.Get(ctl::UserId);
    if (fileinto == "admin" || (fileinto == "spam" && userId == 0)) {
        state = kMsgQuarantined;
        return;
    }
    CSmtpDB& db = Db();
    CSettingsMap rights(&db, 0);
    rights.LoadForDomain("UserRights", rcpt.Get(ctl::DomainId));
    CUserSettingsMap user(&db, userId);
    CSettingsMap domain(&db, 0);
    const CSettings* quarantine = &domain;
    bool useDomain = true;
    // The user's own settings count only when the domain grants the right and the user has chosen
    // to override. In every other case the domain's settings are loaded and used.
    if (rights.GetBool("AllowQuarantineConfig", false)) {
        user.Load("Quarantine", false);
        if (user.GetBool("OverideOptions", false)) {
            quarantine = &user;
            useDomain = false;
        }
    }
    if (useDomain) domain.LoadForDomain("Quarantine", rcpt.Get(ctl::DomainId));
    if (quarantine->GetBool("HoldMsgs", false)) {
        state = kMsgQuarantined;
        return;
    }
    state = kMsgQueued;
    // Appends behind the modifications that are already there; the index starts at 0. With a count
    // of 2, the new one becomes TextMod(2) and the count 3.
    auto addMod = [&rcpt](const std::string& mod) {
        int count = rcpt.Get(ctl::TextModCount);
        rcpt.Set(ctl::TextMod(size_t(count)), mod);
        rcpt.Set(ctl::TextModCount, count + 1);
    };
    if (quarantine->GetBool("TagSubject", false)) {
        std::string tag = quarantine->GetString("SubjectTag");
        // Colons separate the parts of a modification, so one inside the tag is taken out: "SPAM:"
        // gives "TAGHDR:subject:SPAM".
        RemoveChar(tag, ':');
        addMod("TAGHDR:subject:" + tag);
    }
    if (quarantine->GetBool("AddHeader", false)) addMod("ADDHDR:" + quarantine->GetString("Header"));
}

// Answers an empty string on failure and leaves no partial copy behind. Overwriting is allowed so
// that the copy also works where the temporary name already exists as a file.
std::string CRouterThread::CopyToTemp(const std::string& file) {
    std::string temp = qm::MakeTempFileName(tempFolder_);
    if (temp.empty()) return {};
    std::error_code error;
    std::filesystem::copy_file(file, temp, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        std::filesystem::remove(temp, error);
        return {};
    }
    return temp;
}

// Prepares, marks and stores a single recipient. True means that the row is stored or that none
// was needed; the Routed mark is left to the caller.
bool CRouterThread::DeliverRecipient(CCtlParameters& rcpt, const MessageRecord& message, int state, bool notify) {
    ReadyRow ready;
    switch (PrepareRow(rcpt, message, state, notify, ready)) {
        case Prepared::Done:
            return true;
        case Prepared::Failed:
            return false;
        case Prepared::Row:
            break;
    }
    // Marked with the message's other recipients before the first row, or now.
    const bool marked = rcpt.Get(ctl::Pending);
    rcpt.Set(ctl::Pending, true);
    // The pending mark must be on disk before the row is committed, or a crash in between would
    // leave a row that the next pass knows nothing of. If the write fails, the prepared copy is
    // removed and nothing is stored.
    if (!marked && !control_.Write(messagePath_)) {
        std::error_code error;
        if (!ready.row.messageFile.empty()) std::filesystem::remove(ready.row.messageFile, error);
        return false;
    }
    if (!StoreRow(ready.row, !ready.row.messageFile.empty())) return false;
    AfterStored(ready);
    return true;
}

// Tries one commit for all the rows and falls back to one commit for each, so a row that fails
// does not take the others with it. `ready` is empty afterwards, and the caller can go on filling
// it; an empty list counts as success.
bool CRouterThread::StoreTogether(std::vector<ReadyRow>& ready) {
    if (ready.empty()) return true;
    std::vector<MessageRecord*> rows;
    for (ReadyRow& one : ready) rows.push_back(&one.row);
    std::vector<bool> stored(ready.size(), true);
    if (WriteMessagesTogether(rows, Db())) {
        RemoveCopies(ready);
    } else {
        for (size_t i = 0; i < ready.size(); ++i)
            stored[i] = StoreRow(ready[i].row, !ready[i].row.messageFile.empty());
    }
    return MarkStored(ready, stored);
}

void CRouterThread::RemoveCopies(const std::vector<ReadyRow>& ready) {
    for (const ReadyRow& one : ready)
        if (!one.row.messageFile.empty()) remover_.Remove(one.row.messageFile);
}

// stored[i] answers for ready[i]. A row that was not stored gets no mark and is left for a later
// pass. The list is cleared at the end because its rows have been used up.
bool CRouterThread::MarkStored(std::vector<ReadyRow>& ready, const std::vector<bool>& stored) {
    bool allStored = true;
    for (size_t i = 0; i < ready.size(); ++i) {
        if (!stored[i] || !MarkDone(*ready[i].rcpt)) {
            allStored = false;
            continue;
        }
        AfterStored(ready[i]);
    }
    ready.clear();
    return allStored;
}

// Runs only after the row is stored, since the disclaimer usage refers to the row's id. The
// automatic exemption needs a queued message from a local user who authenticated, or whose message
// has FromDES set, to a recipient who is no local user.
void CRouterThread::AfterStored(const ReadyRow& ready) {
    const CCtlParameters& params = control_.parameters;
    const MessageRecord& row = ready.row;
    for (int64_t id : ready.disclaimerIds)
        if (!RecordDisclaimerUsage(Db(), id, row.id)) LogText(1749);
    if (row.state == kMsgQueued && params.Get(ctl::FromIsLocal) && row.fromuserid != 0 && row.touserid == 0 &&
        (params.Get(ctl::Authenticated) || params.Get(ctl::FromDES)))
        AutoExempt(row);
}

// Builds the row and its copy without writing to the message table. Row means that `ready` is to
// be stored, Done that a learning address was handled without a row, and Failed that the recipient
// must be tried again. `ready` keeps a pointer to `rcpt`, so the recipient must not move before
// the row is marked.
CRouterThread::Prepared CRouterThread::PrepareRow(CCtlParameters& rcpt, const MessageRecord& message, int state,
                                                  bool notify, ReadyRow& ready) {
    const CCtlParameters& params = control_.parameters;
    ready.rcpt = &rcpt;
    MessageRecord& row = ready.row;
    row = message;
    row.rcptto = rcpt.Get(ctl::Rcpt);
    row.destination = rcpt.Get(ctl::Dest);
    row.todomainid = rcpt.Get(ctl::DomainId);
    row.touserid = rcpt.Get(ctl::UserId);
    row.fromdomainid = params.Get(ctl::FromDomainID);
    row.fromuserid = params.Get(ctl::FromUserID);
    row.fromuser = params.Get(ctl::FromUser);
    row.fromdomain = params.Get(ctl::FromDomain);
    row.virusname = params.Get(ctl::VirusName);
    row.ip = params.Get(ctl::RemoteIP);
    row.scriptid = rcpt.Get(ctl::FilterId);
    row.reason = FromStoredNumber<MessageReason>(static_cast<int16_t>(rcpt.Get(ctl::Reason)));
    row.bayes = FromStoredNumber<BayesMark>(static_cast<int16_t>(rcpt.Get(ctl::Bayes)));
    row.score = static_cast<float>(rcpt.GetScore(0.0));
    row.logid = params.Get(ctl::LogID);
    row.subject = params.Get(ctl::Subject);
    // The assignment above also copied the path of the received file. It must not stay in the row:
    // the storing steps remove the row's file as a temporary copy, while later recipients still
    // read the received one.
    row.messageFile.clear();
    row.messageText.clear();
    int64_t copySize = 0;

    if (rcpt.Get(ctl::LearnSpam) || rcpt.Get(ctl::LearnHam))
        return LearnFromForward(rcpt, row) ? Prepared::Done : Prepared::Failed;

    if (state == kMsgHeld && !rcpt.Get(ctl::Reject)) { // a reject is no hold
        // A held message becomes due again 300 seconds from now, counted from this pass and not
        // from its arrival.
        row.retryat = static_cast<int64_t>(std::time(nullptr)) + 300;
    } else if (row.bayes == BayesMark::SpamByRule || row.bayes == BayesMark::HamByRule) {
        // The received file, not the rewritten copy, goes to the folder for messages a rule marked
        // as spam or ham. A failed copy is ignored and does not stop the recipient's row.
        std::string folder =
            GlobalSettings("Directories").GetString(row.bayes == BayesMark::SpamByRule ? "BayesSpam" : "BayesHam");
        std::string copy = folder.empty() ? std::string() : qm::CreateQueueFileName(folder, ".msg", "qm");
        std::error_code error;
        if (!copy.empty())
            std::filesystem::copy_file(message.messageFile, copy, std::filesystem::copy_options::overwrite_existing,
                                       error);
    }

    if (rcpt.Get(ctl::Reject) || state == kMsgDeleted) {
        const bool rejected = rcpt.Get(ctl::Reject);
        if (rejected) {
            // A reject overrides whatever state was decided before, including hold and bad.
            state = kMsgRefused;
            if (notify) SendPermFailureDSN(row, "--> " + rcpt.Get(ctl::Error) + "\r\n", message.messageFile);
        }
        const char* keepOff = rejected ? "DeleteMsgAfterReject" : "DeleteMsgAfterDelete";
        // With the setting on, the row is stored without a body: messageFile stays empty and the
        // recorded size is 0.
        if (!GlobalSettings("Archiving").GetBool(keepOff, false)) {
            // Storing a body moves its large parts out of the file: the
            // received file, which later recipients still read, is copied.
            row.messageFile = CopyToTemp(message.messageFile);
            if (row.messageFile.empty()) return Prepared::Failed;
        }
    } else if (holding_ && PlainCopy(rcpt, state)) {
        // Written while the next messages are decided, stored with the
        // held rows.
        RewriteResult rewritten;
        std::string text;
        if (!RewriteMessageText(message.messageFile, text, params, rcpt, state, rewrite_, rewritten))
            return Prepared::Failed;
        if (rewritten.subjectTagged) row.subject = rewritten.subject;
        // Taken before the text is moved away; a copy that is still being written has no finished
        // file to measure below.
        copySize = static_cast<int64_t>(text.size());
        if (KeepInMemory(text))
            row.messageText = std::move(text);
        else
            ready.copy = copies_.Write(tempFolder_, std::move(text));
    } else {
        // This copy is complete on disk before the method returns. The order is fixed: rewrite
        // first, then disclaimers, then signatures, because a change after signing would no longer
        // match what was signed.
        row.messageFile = qm::MakeTempFileName(tempFolder_);
        if (row.messageFile.empty()) return Prepared::Failed;
        RewriteResult rewritten;
        if (!RewriteMessage(message.messageFile, row.messageFile, params, rcpt, state, rewrite_, rewritten)) {
            std::error_code error;
            std::filesystem::remove(row.messageFile, error);
            return Prepared::Failed;
        }
        if (rewritten.subjectTagged) row.subject = rewritten.subject;
        if ((state == kMsgQueued || state == kMsgQuarantined) && rcpt.Get(ctl::DisclaimerCount) != 0)
            ready.disclaimerIds = ApplyDisclaimers(rcpt, row.messageFile);
        if (state == kMsgQueued || state == kMsgQuarantined) SignCopy(row.messageFile);
    }

    row.state = static_cast<int16_t>(state);
    row.filesize = row.messageFile.empty() ? copySize : FileSize(row.messageFile);
    // Subject and Message-ID are logged once per message, with the first recipient that gets this
    // far; the line after them is written for each recipient.
    if (!messageLogged_) {
        LogText(1440, row.subject.c_str());
        LogText(1327, params.Get(ctl::MessageID).c_str());
        messageLogged_ = true;
    }
    LogText(1281, row.mailfrom.c_str(), row.rcptto.c_str(), static_cast<long long>(row.filesize), LogWord(state));
    // Only mail from a local sender to a recipient outside the local domains gets the signed
    // return path. It is set after the log line, which therefore shows the plain sender.
    if (state != kMsgDeleted && state != kMsgRefused && state != kMsgHeld && params.Get(ctl::FromIsLocal) &&
        row.todomainid == 0)
        row.mailfrom = SignReturnPath(row.mailfrom);
    if (state == kMsgQuarantined) {
        const std::string fileinto = rcpt.Get(ctl::FileInto);
        // The same test as at the start of DecideQuarantine, so mail quarantined there without
        // looking at settings belongs to the administrator and the rest to the user.
        row.quarant = fileinto == "admin" || (fileinto == "spam" && row.touserid == 0) ? MessageQuarant::Admin
                                                                                       : MessageQuarant::User;
    }
    return Prepared::Row;
}

// Gives the message one time that stays the same over all its passes. The first pass stores it in
// the parameters as day number and ticks, such as "60000 1234", and later passes read both numbers
// back. RowCommitted depends on this, as it looks for a row with exactly this time.
void CRouterThread::TakenAt(MessageRecord& message) {
    CCtlParameters& params = control_.parameters;
    const std::string taken = params.Get(ctl::TakenAt);
    long long day = 0;
    unsigned long ticks = 0;
    if (std::sscanf(taken.c_str(), "%lld %lu", &day, &ticks) == 2) {
        message.datetime = fb::Timestamp::FromStored(static_cast<int32_t>(day), static_cast<uint32_t>(ticks));
        return;
    }
    TimestampNow(message.datetime);
    params.Set(ctl::TakenAt,
               std::to_string(message.datetime.DayNumber()) + " " + std::to_string(message.datetime.Ticks()));
}

// Looks the row up by recipient, taken time and log id; all three come from the control file and
// are therefore the same after a restart.
bool CRouterThread::RowCommitted(const CCtlParameters& rcpt, const MessageRecord& message) {
    std::string recipient = rcpt.Get(ctl::Rcpt);
    MakeLowerUtf8(recipient); // as the row stores it
    return MessageRowStored(Db(), recipient, message.datetime, control_.parameters.Get(ctl::LogID));
}

// The path is taken before the call because WriteMessage receives the row itself; the removal
// after a failure then does not depend on what the row holds by then.
bool CRouterThread::StoreRow(MessageRecord& row, bool temporary) {
    const std::string body = row.messageFile;
    if (WriteMessage(row, Db(), temporary, true)) return true;
    // The row is tried again in a later pass; its copy is made anew then.
    std::error_code error;
    if (temporary && !body.empty()) std::filesystem::remove(body, error);
    return false;
}

// Puts the recipient on the sending user's own white list, if that user has turned the option on.
void CRouterThread::AutoExempt(const MessageRecord& row) {
    CUserSettingsMap options(&Db(), row.fromuserid);
    options.Load("UserOptions", true);
    if (!options.GetBool("AutoExemptOutbound", false)) return;
    ListEntryRecord entry;
    entry.listtype = ListType::UserWhite;
    entry.Value = row.rcptto;
    CStr comment;
    comment.LoadStringId(1160);
    entry.Comments = comment;
    WriteListEntry(Db(), entry, row.fromuserid);
}

// Answers true only when the destinations could be read and there is at least one; due POP
// accounts do not count. Both lists are read even without a spawner, but then no thread is
// started.
bool CRouterThread::ScheduleDeliveries() {
    std::map<std::string, int> destinations;
    const bool read = GetMsgDestinations(destinations, Db());
    if (read && spawner_)
        for (const auto& [key, count] : destinations) spawner_->SpawnSendThreads(key, count);
    std::vector<PopSourceRecord> due;
    if (ReadDuePopSources(Db(), due) && spawner_)
        for (const auto& account : due) spawner_->SpawnPopThread(account);
    return read && !destinations.empty();
}

bool CRouterThread::RunHelperSocket(CEventSocket& socket, bool spamDaemon) {
    char& running = HelperRunningFlag(spamDaemon);
    running = 1;
    // Messages that arrive during the wait go through the thread's own OnMessage, so they are
    // handled as usual instead of being lost, and one that ends the thread also ends the wait.
    StopOrQuit stopOrQuit(m_handles.empty() ? nullptr : m_handles[0],
                          [this](const qm::ThreadMessage& message) { return OnMessage(message); });
    HelperSocketWait wait;
    wait.stop = &stopOrQuit;
    wait.periodMs = m_period;
    if (tick_) wait.tick = tick_;
    bool finished = ::RunHelperSocket(socket, running, wait);
    if (!finished) m_running = false; // stop event or WM_QUIT: this pass is the last
    return finished;
}

// After every other change: the DKIM signature ends up above the
// DomainKeys one. An unsigned copy is stored all the same.
void CRouterThread::SignCopy(const std::string& file) {
    const CCtlParameters& params = control_.parameters;
    const std::string domain = params.Get(ctl::FromDomain);
    // A failed signature is only logged. Each signer works on the file as the step before left it,
    // so the DKIM signer already sees the DomainKeys header.
    if (params.Get(ctl::DKSign) && !SignDomainKeys(Db(), params, domain, file))
        LogFormat(LogRouting, "The copy is not signed with DomainKeys (selector %s of %s)",
                  params.Get(ctl::DKSignSelector).c_str(), domain.c_str());
    if (params.Get(ctl::DKIMSign) && !SignDkim(Db(), params, domain, file))
        LogFormat(LogRouting, "The copy is not signed with DKIM (selector %s of %s)",
                  params.Get(ctl::DKIMSignSelector).c_str(), domain.c_str());
}

void CRouterThread::ClearDisclaimerCache() {
    // The flag is reset before the cache is emptied: a request raised during the clearing then
    // stays set and is not wiped out.
    disclaimerReload = false;
    disclaimerCache_.clear();
}

// A notice that cannot be sent is only logged; PrepareRow goes on and prepares the rejected
// recipient's row all the same.
void CRouterThread::SendPermFailureDSN(const MessageRecord& row, const std::string& transcript,
                                       const std::string& messageFile) {
    // The received file is still read for later recipients: it stays.
    if (!::SendPermFailureDSN(transcript, messageFile, Db(), *services_.systemMessages, row, false, false, false))
        LogLine("No failure notice for the rejected recipient " + row.rcptto + " of " + row.mailfrom, LogRouting);
}
