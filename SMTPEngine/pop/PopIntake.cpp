/*
 * Turns the bytes of fetched mail into message files in the inbound queue and decides which local
 * recipients each message has. The free functions read recipients, client address and duplicate
 * key out of header text; the CPopSocket methods receive a message into a locked file, park it in
 * fetched_ and later store a whole group. The path is StartMessage, ReceiveLine for each piece,
 * FinishMessage, then StoreFetched, which runs TakeFetched on each message inside one transaction.
 * headers_, recipients_, clientIp_ and duplicateKey_ serve both receiving and storing, so
 * ResetMessage must run between messages. Until the transaction has committed, a message's lock
 * stays and nothing is queued for deletion on the server.
 */
#include "SMTPEngine/pop/PopIntake.h"

#include "SMTPEngine/pop/DomainStoreTurns.h"
#include "SMTPEngine/pop/DoubtfulMessages.h"
#include "SMTPEngine/pop/PopInboundGroup.h"
#include "SMTPEngine/pop/PopSocket.h"
#include "database/connection/GlobalSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Domains.h"
#include "database/directory/PopSources.h"
#include "database/directory/Users.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/Log.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/HeaderList.h"
#include "foundation/text/Md5.h"
#include "foundation/text/Str.h"
#include "screening/ctl/CtlFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace {

// The comma that follows each value counts towards this limit too.
constexpr size_t kMaxJoinedList = 5000;

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Pairs the first ')' with the nearest '(' before it, so nested comments go from the inside out:
// "a(b(c)d)e" becomes "a(bd)e", then "ae". A ')' with no '(' before it ends the pass and leaves
// the rest as it is.
void RemoveComments(std::string& text) {
    for (;;) {
        size_t close = text.find(')');
        if (close == std::string::npos) return;
        size_t open = text.rfind('(', close);
        if (open == std::string::npos) return;
        text.erase(open, close - open + 1);
    }
}

// Removes the first "..." span.
void RemoveQuotedSpan(std::string& text) {
    size_t open = text.find('"');
    if (open == std::string::npos) return;
    // The search starts behind the opening quote, or it would find that same quote again. A quote
    // that is never closed leaves the text unchanged.
    size_t close = text.find('"', open + 1);
    if (close == std::string::npos) return;
    text.erase(open, close - open + 1);
}

// A quote directly before '@' is the sign of a quoted local part.
bool HasQuotedAt(const std::string& text) { return text.find("\"@") != std::string::npos; }

// Quoted display names go; a quoted local part ("a b"@dom) stays.
void RemoveQuotedSpans(std::string& text) {
    // Tested anew in each round. One quoted local part anywhere in the text stops the removal for
    // the whole text, which is why RecipientItems tries again on each item by itself.
    while (!HasQuotedAt(text)) {
        size_t quotes = 0;
        for (char c : text) quotes += c == '"';
        // A single quote left over cannot be removed as a span; without this test the loop would
        // never end.
        if (quotes < 2) return;
        RemoveQuotedSpan(text);
    }
}

// This helper and the three after it leave the text alone when the character is missing, so
// callers chain them without testing first.
void CutAtFirst(std::string& text, char c) {
    size_t at = text.find(c);
    if (at != std::string::npos) text.erase(at);
}
void CutAtLast(std::string& text, char c) {
    size_t at = text.rfind(c);
    if (at != std::string::npos) text.erase(at);
}
void DropThroughFirst(std::string& text, char c) {
    size_t at = text.find(c);
    if (at != std::string::npos) text.erase(0, at + 1);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that itself holds the searched
    // text is not replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Each quote toggles the state, so the comma in "Doe, John" <j@dom> does not split the item. After
// a quote that is never closed, no later comma counts.
size_t FirstCommaOutsideQuotes(const std::string& text) {
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == ',' && !quoted) return i;
    }
    return std::string::npos;
}

std::string WithDomain(std::string address, const std::string& domainName) {
    if (address.find('@') == std::string::npos) address += "@" + domainName;
    return address;
}

} // namespace

// Peels the address out of the text behind " for ". From "by mx for <joe@dom>; Mon, 1 Jan" the
// cuts leave "<joe@dom>; Mon, 1 Jan", "<joe@dom>;", "<joe@dom>", "<joe@dom" and at last "joe@dom".
// Comments go first, so a " for " inside parentheses is not taken for the clause.
std::string RecipientFromReceived(std::string value, const std::string& domainName) {
    RemoveComments(value);
    RemoveQuotedSpans(value);
    const size_t at = value.find(" for ");
    if (at == std::string::npos) return {};
    // Five is the length of " for ".
    std::string address = Trim(value.substr(at + 5));
    CutAtFirst(address, ' ');
    CutAtLast(address, ';');
    CutAtLast(address, '>');
    DropThroughFirst(address, '<');
    CutAtLast(address, ')');
    DropThroughFirst(address, '(');
    address = Trim(address);
    // Drops a prefix that ends in a colon, so "smtp:joe@dom" gives "joe@dom".
    DropThroughFirst(address, ':');
    if (address.empty()) return {};
    return WithDomain(address, domainName);
}

// Cleans the whole list first, then splits it at commas and strips each item down to its bare
// address. The order of the cleaning matters: escaped parentheses become plain ones before
// comments are removed, and escaped quotes vanish before quotes are paired, or they would upset
// the pairing.
std::vector<std::string> RecipientItems(std::string list, const std::string& domainName) {
    ReplaceAll(list, "\\(", "(");
    ReplaceAll(list, "\\)", ")");
    RemoveComments(list);
    ReplaceAll(list, "\\\"", "");
    RemoveQuotedSpans(list);
    // A semicolon separates like a comma from here on, so one loop handles both.
    ReplaceAll(list, ";", ",");

    std::vector<std::string> items;
    list = Trim(list);
    while (!list.empty()) {
        const size_t comma = FirstCommaOutsideQuotes(list);
        // Without a further comma the position is npos, and substr then takes the whole rest as
        // the last item.
        std::string item = list.substr(0, comma);
        // Catches display names that RemoveQuotedSpans left because another item of the list has a
        // quoted local part.
        if (!HasQuotedAt(item)) RemoveQuotedSpan(item);
        item = Trim(item);
        DropThroughFirst(item, '<');
        CutAtLast(item, '>');
        DropThroughFirst(item, ':');
        item = Trim(item); // "group: a@b" leaves a blank
        // Takes single quotes off 'joe@dom'. The size test keeps a lone quote from matching as
        // both front and back.
        if (item.size() >= 2 && item.front() == '\'' && item.back() == '\'') {
            DropThroughFirst(item, '\'');
            CutAtLast(item, '\'');
        }
        // Text behind the address goes: "joe@dom Joe" becomes "joe@dom". The search starts at '@',
        // so a blank in the local part is not a place to cut; such an item fails the byte test
        // below instead.
        const size_t atSign = item.find('@');
        if (atSign != std::string::npos) {
            const size_t blank = item.find(' ', atSign);
            if (blank != std::string::npos) item.erase(blank);
        }
        // Empty items, as from two commas in a row, are passed over before the domain is added;
        // otherwise they would turn into "@domain".
        if (!item.empty()) {
            item = WithDomain(item, domainName);
            if (item.size() >= 256) item.erase(254);
            bool plain = true;
            // One byte out of range drops the whole item; nothing is repaired.
            for (unsigned char c : item) plain = plain && c >= 33 && c <= 127;
            if (plain) items.push_back(item);
        }
        if (comma == std::string::npos) break;
        list = Trim(list.substr(comma + 1));
    }
    return items;
}

std::string JoinHeaderValues(CMsgHeaders& headers, const char* name) {
    std::string list;
    CStr value;
    for (bool found = headers.Find(name, value); found; found = headers.FindNext(name, value)) {
        const std::string text = value;
        // The extra 1 is for the comma. With 4990 characters in the list, a value of 20 makes
        // 5011, so its first 5000 - 4990 - 1 = 9 characters and a comma are added and the list
        // ends at 5000. The comparison inside the cut keeps the unsigned subtraction from wrapping
        // round.
        if (list.size() + text.size() + 1 > kMaxJoinedList) {
            list += text.substr(0, kMaxJoinedList > list.size() + 1 ? kMaxJoinedList - list.size() - 1 : 0) + ",";
            break;
        }
        list += text + ",";
    }
    return list;
}

bool IsDottedQuad(const std::string& text) {
    int parts = 0;
    size_t i = 0;
    // The end position itself is still visited, so that "1.2.3." fails there for want of digits.
    while (i <= text.size()) {
        size_t digits = 0;
        int value = 0;
        // Stops after a fourth digit, so value stays at 9999 or less however long the run of
        // digits is; the length test below then refuses it.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++parts;
        if (i == text.size()) return parts == 4;
        // A dot after the fourth number means a fifth would follow, so "1.2.3.4.5" is refused
        // here.
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
    return false;
}

// The account's own header goes first. When it is missing or holds no dotted quad, the Received
// headers are tried, if the account allows both.
std::string ClientIpFromHeaders(CMsgHeaders& headers, const PopSourceRecord& account) {
    CStr value;
    if (account.use_ip_header && headers.Find(account.IPHeader.c_str(), value)) {
        std::string text = Trim(std::string(value));
        // An address in square brackets is taken out of them; without a proper pair the whole
        // trimmed value has to be the address.
        const size_t open = text.find('[');
        const size_t close = text.find(']');
        if (open != std::string::npos && close != std::string::npos && close > open)
            text = text.substr(open + 1, close - open - 1);
        if (IsDottedQuad(text)) return text;
    }
    if (account.use_ip_received) {
        bool found = headers.Find("Received", value);
        // With ip_skip_received at 1 the second Received header is read. When there are fewer
        // headers than that, found turns false and no address results.
        for (int skip = 0; found && skip < account.ip_skip_received; ++skip) {
            CStr next;
            found = headers.FindNext("Received", next);
            if (found) value = next;
        }
        if (found) {
            const std::string text = value;
            const size_t from = text.find("from");
            const size_t open = from == std::string::npos ? from : text.find('[', from);
            const size_t close = open == std::string::npos ? open : text.find(']', open);
            if (close != std::string::npos) {
                const std::string ip = text.substr(open + 1, close - open - 1);
                if (IsDottedQuad(ip)) return ip;
            }
        }
    }
    return {};
}

std::string DuplicateKey(CMsgHeaders& headers) {
    CStr value;
    if (headers.Find("Message-ID", value)) {
        std::string text = value;
        // Without a proper pair of brackets the whole header value serves as the key.
        const size_t open = text.find('<');
        const size_t close = text.find('>');
        if (open != std::string::npos && close != std::string::npos && close > open)
            text = text.substr(open + 1, close - open - 1);
        if (!text.empty()) return text;
    }
    std::string fields;
    bool found = false;
    // The order is fixed, as the same message must give the same hash each time it is fetched. A
    // missing field is passed over; one present field is enough for a key.
    for (const char* name : {"From", "Subject", "Date"}) {
        if (!headers.Find(name, value)) continue;
        found = true;
        fields += std::string(value);
    }
    return found ? Md5Hex(fields) : std::string();
}

bool FarFromListedSize(int64_t received, int64_t listed) {
    const int64_t apart = received > listed ? received - listed : listed - received;
    // For a listed size of 3200 the allowance is 3200 / 32 + 16 = 116 bytes, so 3316 received
    // bytes still pass and 3317 do not. For a listed size of 0 it is 16 bytes.
    return apart > listed / 32 + 16;
}

// ---- the socket's intake ---------------------------------------------------

namespace {

// Message bytes are written out in pieces of this size.
constexpr size_t kFileBufferSize = 64 * 1024;

// The message goes before its lock, so the router never finds it unlocked. A file that is already
// missing is no error: StartMessage calls this even when the file could not be opened.
void RemoveQueueFile(const std::string& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    qm::DeleteLockFile(file);
}

std::string FileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

} // namespace

// Clears what belongs to a single message. Receiving fills these members, and TakeFetched fills
// them again from a stored message, so both StartMessage and each round of StoreFetched need them
// empty.
void CPopSocket::ResetMessage() {
    headers_.Clear();
    headersComplete_ = false;
    headerLine_ = HeaderLineGatherer();
    duplicateKey_.clear();
    collectedBefore_ = false;
    recipients_.clear();
    clientIp_.clear();
    heldLines_.clear();
}

// Runs on the "+OK" to a RETR. From receiving_ on, OnReceive hands the bytes to the message reader
// instead of the reply reader.
void CPopSocket::StartMessage() {
    // The lock comes first, so the router never sees a half-written file.
    messageFile_ = qm::CreateQueueFileName(inbound_, ".MSG", "QM", false, true);
    if (!messageFile_.empty())
        file_ = qm::UniqueFd(::open(messageFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // Even without a file the message is read to its end, so its lines are
    // never taken for replies; it is fetched again next time.
    receiving_ = true;
    messageLines_.Start();
    // The first piece of a message begins a line.
    messageLineEnded_ = true;
    messageBytes_ = 0;
    fileBuffer_.clear();
    fileFailed_ = false;
    ResetMessage();
    // With file_ empty, WriteMessageLine still gathers headers and counts bytes but writes
    // nothing, and FinishMessage does not keep the message.
    if (messageFile_.empty() || !file_) {
        LogStr(CStr().FormatResource(1168, messageFile_.c_str(), errno), CSessionLog::Note, 4);
        if (!messageFile_.empty()) RemoveQueueFile(messageFile_);
        messageFile_.clear();
        file_ = qm::UniqueFd();
    }
}

void CPopSocket::ReceiveLine(const std::string& piece, bool afterCrLf) {
    // Pieces that follow a session's end are not read.
    if (State() != Connected) return;
    // The server doubles a dot that begins a line (RFC 1939 3); a "." before
    // a bare LF, or before other text, is the message's own.
    std::string text = piece;
    BlankNulAndEof(text);
    if (HasAddedDot(text, afterCrLf)) text.erase(0, 1);
    // An over-long line arrives in several pieces. Just the piece that follows a line feed begins
    // a line, so the old flag is read before this piece sets the new one.
    const bool lineStart = messageLineEnded_;
    messageLineEnded_ = text.back() == '\n';
    WriteMessageLine(text, lineStart);
}

void CPopSocket::WriteMessageLine(const std::string& piece, bool lineStart) {
    if (!headersComplete_) {
        // An empty line ends the headers, but a "\r\n" that merely closes an over-long line does
        // not; lineStart tells them apart.
        if (lineStart && (piece == "\r\n" || piece == "\n")) {
            headersComplete_ = true;
            headers_.Flush();
        } else {
            GatherHeaderPiece(piece);
        }
    }
    // Counted without the added dots, and even when there is no file, because FinishMessage hands
    // the total on for comparison with the listed size.
    messageBytes_ += int64_t(piece.size());
    if (!file_) return;
    fileBuffer_ += piece;
    if (fileBuffer_.size() >= kFileBufferSize) FlushMessageFile();
}

// The rest of an over-long header line is no header of its own: the
// header list gets the line, as much as is kept of it, once it ends.
void CPopSocket::GatherHeaderPiece(const std::string& piece) {
    if (!headerLine_.Add(piece)) return;
    const std::string line = headerLine_.Take();
    headers_.AddLine(line.c_str(), headerLine_.LastWasCut());
}

// Once a write has failed, later pieces are not written, since the file would have a gap. The
// buffer is emptied all the same, so it cannot grow for the rest of the message, and the failure
// lasts until StartMessage clears it.
bool CPopSocket::FlushMessageFile() {
    if (!fileFailed_ && !WriteWhole(file_.get(), fileBuffer_)) {
        fileFailed_ = true;
        LogStr(CStr().FormatResource(1168, messageFile_.c_str(), errno), CSessionLog::Note, 4);
    }
    fileBuffer_.clear();
    return !fileFailed_;
}

// Can be called at any time and more than once. FinishMessage clears messageFile_ when it hands
// the file to fetched_, so this never removes a file that fetched_ owns.
void CPopSocket::DiscardMessageFile() {
    receiving_ = false;
    file_ = qm::UniqueFd();
    fileBuffer_.clear();
    if (messageFile_.empty()) return;
    RemoveQueueFile(messageFile_);
    messageFile_.clear();
}

void CPopSocket::DropUnconfirmedMessage() {
    const int number = unconfirmedEnd_;
    if (number == 0) return;
    unconfirmedEnd_ = 0;
    // A message that could not be written never reached fetched_, so the last entry may be an
    // earlier one, which must stay. The doubt is noted in both cases.
    if (!fetched_.empty() && fetched_.back().number == number) {
        FetchedMessage& doubtful = fetched_.back();
        doubtful.fd = qm::UniqueFd();
        RemoveQueueFile(doubtful.file);
        fetched_.pop_back();
    }
    LogStr(CStr().FormatResource(7503, number), CSessionLog::Note, 4);
    NoteDoubt(number);
}

bool CPopSocket::UnconfirmedSizeIsOff() const {
    return unconfirmedEnd_ != 0 && FarFromListedSize(unconfirmedBytes_, unconfirmedListed_);
}

void CPopSocket::NoteDoubt(int number) {
    // Without a UIDL the message is not recognised in a later session.
    auto uidl = uidls_.find(number);
    if (uidl == uidls_.end()) return;
    if (DoubtfulMessages::Process().Doubted(account_.id, uidl->second) != DoubtfulMessages::Standing::Skip) {
        LogStr(CStr().FormatResource(7504, number), CSessionLog::Note, 3);
        return;
    }
    AnnounceSkip(number, uidl->second, DoubtfulMessages::Cause::EndInDoubt);
}

void CPopSocket::LeaveOnServer(int number, DoubtfulMessages::Cause cause) {
    auto uidl = uidls_.find(number);
    if (uidl == uidls_.end()) return;
    if (DoubtfulMessages::Process().Skip(account_.id, uidl->second, cause)) AnnounceSkip(number, uidl->second, cause);
}

void CPopSocket::AnnounceSkip(int number, const std::string& uidl, DoubtfulMessages::Cause cause) {
    // The administrators learn of a message that stays on the server.
    CStr text;
    text.FormatResource(7507, account_.Name.c_str(), number, uidl.c_str(), DoubtfulMessages::Reason(cause).c_str());
    LogStr(text, CSessionLog::Note, 4);
    LogLine(text, LogSystem);
}

// Nothing of these messages is in the database yet, so removing file and lock is enough to have
// them fetched again.
void CPopSocket::DropFetched() {
    for (FetchedMessage& message : fetched_) {
        message.fd = qm::UniqueFd();
        RemoveQueueFile(message.file);
    }
    fetched_.clear();
}

std::string CPopSocket::DomainName() {
    // Looked up on first use and kept; a lookup that yields no name is tried again at the next
    // call.
    if (domainName_.empty()) GetDomainName(Db(), account_.domainid, domainName_);
    return domainName_;
}

// Moves the finished message into fetched_ and remembers its number and sizes, so that AnswerFor
// or OnClose can judge whether it really ended here.
void CPopSocket::FinishMessage() {
    receiving_ = false;
    if (current_ == alone_) alone_ = 0;
    // Until the next reply shows that the message ended here.
    unconfirmedEnd_ = current_;
    unconfirmedBytes_ = messageBytes_;
    unconfirmedListed_ = currentSize_;
    // A message without an empty line never flushed its last header field, so that happens now.
    if (!headersComplete_) headers_.Flush();
    // A message that could not be written whole is not kept: it is fetched
    // again next time.
    if (file_ && FlushMessageFile()) {
        FetchedMessage message;
        message.number = current_;
        message.file = messageFile_;
        message.fd = std::move(file_);
        message.headers = std::move(headers_);
        fetched_.push_back(std::move(message));
        messageFile_.clear();
    } else {
        DiscardMessageFile();
    }
    // Must come before NextCommand, which may store the group and needs these members clean.
    ResetMessage();
    NextCommand();
}

// Stores the fetched messages as one group: rows first, then files, then the commit. After that
// each message is handed to the router, dropped or left on the server.
void CPopSocket::StoreFetched() {
    std::vector<FetchedMessage> group;
    group.swap(fetched_);
    // A last message whose end is not confirmed goes back. With 4, 5 and 6 fetched and 6
    // unconfirmed, 4 and 5 are stored and 6 waits for the next reply.
    if (unconfirmedEnd_ != 0 && !group.empty() && group.back().number == unconfirmedEnd_) {
        fetched_.push_back(std::move(group.back()));
        group.pop_back();
    }
    if (group.empty()) return;
    InboundGroup inbound;
    bool stored = false;
    bool storeFailed = false;
    int storeError = 0;
    bool recorded = false;
    {
        // The turn comes before the transaction, so that its snapshot sees
        // the recipients the domain's previous group committed.
        const DomainStoreTurns::Turn turn = DomainStoreTurns::Process().Take(account_.domainid);
        // The recipients and UIDLs of the group are committed only once its
        // files are durable: a crash in between fetches the group again, and
        // never loses it.
        recorded = RunDbCall(Db(), [&](DbCall& call) {
            for (FetchedMessage& message : group) {
                // Fills recipients_ and clientIp_, from which ControlFileText builds its text;
                // both must be used before ResetMessage clears them for the next message.
                TakeFetched(message, call);
                if (message.intake == Intake::Queued)
                    inbound.Add(message.file, std::move(message.fd), ControlFileText());
                ResetMessage();
            }
            if (!inbound.Store(&storeError)) {
                storeFailed = true;
                return false;
            }
            // Set before the commit, so that a commit that fails is followed by Undo and no
            // control file outlives its missing rows.
            stored = true;
            call.Commit();
            return true;
        });
    }
    // Nothing of a group that was not recorded counts: every message is
    // fetched again.
    if (!recorded && stored) inbound.Undo();
    // Each message's lines, then what became of it.
    for (FetchedMessage& message : group) {
        LogHeldLines(message);
        if (!recorded) {
            if (storeFailed && message.intake == Intake::Queued)
                LogStr(CStr().FormatResource(1168, message.file.c_str(), storeError), CSessionLog::Note, 4);
            message.fd = qm::UniqueFd();
            RemoveQueueFile(message.file);
            continue;
        }
        const std::string name = FileNameOf(message.file);
        // No doubt is forgotten and no deletion is queued for such a message; TakeFetched returned
        // before it could write a UIDL row.
        if (message.intake == Intake::LeftOnServer) {
            message.fd = qm::UniqueFd();
            RemoveQueueFile(message.file);
            LeaveOnServer(message.number, message.leftBecause);
            continue;
        }
        if (message.intake == Intake::Queued) {
            // Hands the message to the router.
            qm::DeleteLockFile(message.file);
            LogStr(CStr().FormatResource(1712, name.c_str()), CSessionLog::Note, 2);
            succeeded_ = true;
        } else {
            RemoveQueueFile(message.file);
            LogStr(CStr().FormatResource(1711, name.c_str()), CSessionLog::Note, 3);
        }
        auto uidl = uidls_.find(message.number);
        // The message is settled, so an earlier doubt about its UIDL no longer counts.
        if (uidl != uidls_.end()) DoubtfulMessages::Process().Forget(account_.id, uidl->second);
        // Queued here and not earlier, because the server's copy may go only after the commit.
        if (account_.leave_messages == 0) deleteQueue_.push_back(message.number);
    }
}

// Lines are held back while the group is in its transaction and written afterwards, so each
// message's lines stand together with its outcome.
void CPopSocket::LogForMessage(const CStr& text, int direction, int level) {
    heldLines_.push_back({text, direction, level});
}

void CPopSocket::LogHeldLines(const FetchedMessage& message) {
    for (const HeldLine& line : message.lines) LogStr(line.text, line.direction, line.level);
}

// Works out one message's recipients, key and client address, writes its rows on the caller's
// transaction and sets message.intake, by which StoreFetched treats the file.
void CPopSocket::TakeFetched(FetchedMessage& message, DbCall& call) {
    // The group holds one header list of each message, not two.
    headers_ = std::move(message.headers);
    // Recipients, key and client address are read from every field or not
    // at all: a field left out could name the recipient or the message.
    if (!headers_.IsWhole()) {
        const HeaderCuts& cuts = headers_.Cuts();
        LogForMessage(CStr().FormatResource(7500, message.number, int(cuts.cutFields), int(kLongestHeaderField),
                                            int(cuts.droppedFields), int(kMostHeaderFields), int(kMostHeaderBytes)),
                      CSessionLog::Note, 3);
        return LeaveFetched(message, DoubtfulMessages::Cause::HeaderSectionPastBounds);
    }
    duplicateKey_ = DuplicateKey(headers_);
    LogForMessage(CStr().FormatResource(1753, duplicateKey_.c_str()), CSessionLog::Note, 2);
    if (account_.use_rcpt_received) AddRecipientsFromReceived(call);
    // The address headers are a fallback: they are read when the Received headers gave no new
    // recipient.
    if (recipients_.empty()) AddRecipientsFromHeaders(call);

    clientIp_ = ClientIpFromHeaders(headers_, account_);
    if (clientIp_.empty()) {
        LogForMessage(CStr().FormatResource(1715), CSessionLog::Note, 3);
        clientIp_ = "0.0.0.0";
    } else {
        LogForMessage(CStr().FormatResource(1716, clientIp_.c_str()), CSessionLog::Note, 3);
    }
    // Deleted on the server only once delivered: to its recipients now, or
    // before to each of them.
    if (recipients_.empty() && !collectedBefore_) {
        LogForMessage(CStr().FormatResource(7508, message.number),
                      CSessionLog::Note, 3);
        return LeaveFetched(message, DoubtfulMessages::Cause::NoRecipient);
    }

    // Recognised as fetched whatever becomes of it. A row that cannot be
    // stored is reported and costs only itself: a failed statement leaves
    // the rest of the transaction as it was.
    auto uidl = uidls_.find(message.number);
    if (uidl != uidls_.end()) {
        PopUidlRecord record;
        record.source = account_.id;
        record.uidl = uidl->second;
        RunDbStep(Db(), [&] {
            InsertSourceUIDL(call, record);
            return true;
        });
    }
    // No recipient is left here when earlier fetches served all of them. The file is then dropped,
    // yet the message still counts as fetched.
    message.intake = recipients_.empty() ? Intake::Discarded : Intake::Queued;
    message.lines = std::move(heldLines_);
    // A vector that was moved from has no guaranteed content, so it is emptied for the next
    // message.
    heldLines_.clear();
}

void CPopSocket::LeaveFetched(FetchedMessage& message, DoubtfulMessages::Cause cause) {
    message.intake = Intake::LeftOnServer;
    message.leftBecause = cause;
    message.lines = std::move(heldLines_);
    heldLines_.clear();
}

void CPopSocket::AddRecipientsFromReceived(DbCall& call) {
    CStr value;
    int number = 1;
    for (bool found = headers_.Find("Received", value); found; found = headers_.FindNext("Received", value)) {
        // With rcpt_skip_received at 1 the first header is passed over (1 <= 1) and the second is
        // read (2 <= 1 fails).
        if (number++ <= account_.rcpt_skip_received) continue;
        const std::string address = RecipientFromReceived(value, DomainName());
        if (!address.empty()) AddRecipient(address, call);
    }
}

void CPopSocket::AddRecipientsFromHeaders(DbCall& call) {
    for (const std::string& name : account_.RCPTHeaders) AddRecipientsFromHeader(name.c_str(), call);
}

void CPopSocket::AddRecipientsFromHeader(const char* name, DbCall& call) {
    for (const std::string& address : RecipientItems(JoinHeaderValues(headers_, name), DomainName()))
        AddRecipient(address, call);
}

// Looks for a user with this address first, then for a domain by the part behind '@'; 0 means
// neither exists. The answer, 0 included, is kept for the session, so a recurring address costs
// one lookup.
int64_t CPopSocket::AddressDomain(const std::string& address) {
    auto known = addressDomains_.find(address);
    if (known != addressDomains_.end()) return known->second;
    const size_t at = address.find('@');
    int64_t domainId = 0;
    UserRecord user;
    DomainRecord domain;
    if (FindUserByAddress(Db(), address, user))
        domainId = user.domainid;
    else if (at != std::string::npos && FindDomain(Db(), domain, address.substr(at + 1)))
        domainId = domain.id;
    addressDomains_.emplace(address, domainId);
    return domainId;
}

void CPopSocket::AddRecipient(const std::string& address, DbCall& call) {
    const size_t at = address.find('@');
    const std::string mailbox = address.substr(0, at);
    const int64_t domainId = AddressDomain(address);
    // An address of a foreign or unknown domain is logged and passed over, so an account delivers
    // to its own domain alone.
    if (domainId != account_.domainid) {
        LogForMessage(CStr().FormatResource(1735, address.c_str()), CSessionLog::Note, 2);
        return;
    }
    LogForMessage(CStr().FormatResource(1736, address.c_str()), CSessionLog::Note, 2);
    // A message that nothing tells from another is never taken for one;
    // within it, a mailbox is still taken once.
    if (duplicateKey_.empty()) {
        for (const std::string& taken : recipients_)
            if (taken.substr(0, taken.find('@')) == mailbox) return;
        recipients_.push_back(address);
        return;
    }
    PopRcptRecord seen;
    seen.domainid = domainId;
    seen.msgid = duplicateKey_;
    // The row holds the mailbox without its domain name, so joe@a and joe@b that lead to the same
    // domain record count as one recipient.
    seen.rcptid = mailbox;
    // The group's own rows count too: they are on the same transaction.
    if (RunDbStep(Db(), [&] { return FindPopRcpt(call, seen); })) {
        LogForMessage(CStr().FormatResource(1737, duplicateKey_.c_str(), address.c_str()), CSessionLog::Note, 2);
        collectedBefore_ = true;
        return;
    }
    // The row is written before the next address is looked at, so a mailbox named twice in one
    // message is found the second time. A failed insert does not cost the recipient its mail.
    RunDbStep(Db(), [&] {
        InsertPopRcpt(call, seen);
        return true;
    });
    recipients_.push_back(address);
}

// Reads members that are valid between TakeFetched and ResetMessage.
std::string CPopSocket::ControlFileText() const { return PopCtlFileText(clientIp_, recipients_); }
