/*
 * Turns session log lines into gzip text, keeps it in messagelogs rows and reads it back. Storing
 * runs from joined lines through one per-thread compressor into a new blob, whose id is then
 * written to the row and committed. Reading reverses that path and cuts the text at its first NUL.
 * Id 0 stands for "no transcript" throughout: drawing an id gives 0 when transcripts are off or
 * the draw fails, and the storing functions then do nothing.
 */
#include "database/messages/Transcripts.h"

#include "database/connection/MessagesSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbBlob.h"
#include "database/fb/FbStatement.h"
#include "foundation/log/Log.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/Str.h"

#include <zlib.h>

#include <cstring>
#include <set>

namespace {

// Bytes per blob read or write; Inflate's output buffer is four of these, 16,384 bytes.
constexpr std::size_t kChunk = 4096;
// Updates of a message's outlogid that meet a concurrent change are retried;
// the bound keeps a stuck row from holding a send thread for ever.
constexpr int kMaxOutLogIdRetries = 20;

// Joins the second member of each entry with nothing between them, so line ends must already be in
// the log's text.
std::string StoredText(const CSessionLog& log) {
    std::string text;
    for (const auto& line : log.Lines()) text += line.second;
    return text;
}

// One compressor per thread, reset between transcripts: setting one up
// (about 256 KB of fresh tables) cost more than compressing a transcript.
class ThreadCompressor {
public:
    ThreadCompressor() {
        // 15 + 16: a gzip header and trailer around the deflate stream.
        ready_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~ThreadCompressor() {
        if (ready_) deflateEnd(&zs_);
    }
    // A copy would share zlib's internal state, and both destructors would then free it.
    ThreadCompressor(const ThreadCompressor&) = delete;
    ThreadCompressor& operator=(const ThreadCompressor&) = delete;

    // The stream as a fresh one would be; null when none could be made.
    z_stream* Fresh() { return ready_ && deflateReset(&zs_) == Z_OK ? &zs_ : nullptr; }

private:
    // Zeroed so that zlib finds null allocator hooks and uses its own.
    z_stream zs_{};
    bool ready_ = false;
};

// Compresses in a single deflate call, which works only if the output has room for everything;
// hence the deflateBound size, trimmed afterwards to the bytes produced. On false, `out` may hold
// an incomplete stream.
bool Gzip(std::string_view data, std::string& out) {
    thread_local ThreadCompressor compressor;
    z_stream* zs = compressor.Fresh();
    if (!zs) return false;
    out.resize(deflateBound(zs, data.size()) + 32);
    zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs->avail_in = static_cast<uInt>(data.size());
    zs->next_out = reinterpret_cast<Bytef*>(out.data());
    zs->avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(zs, Z_FINISH);
    out.resize(zs->total_out);
    return rc == Z_STREAM_END;
}

// The length is tested first, as the two magic bytes may lie past the end of the input.
bool StartsGzipMember(const Bytef* at, uInt length) { return length >= 2 && at[0] == 0x1f && at[1] == 0x8b; }

// Decodes member after member into one text. With two stored parts, the first ends with
// Z_STREAM_END while the input points at the second's 1f 8b; inflateReset gives Z_OK and the loop
// goes on. After the last member no magic follows, so Z_STREAM_END stands and the result is true.
// On false, `out` keeps what was decoded so far.
bool Inflate(const std::string& in, std::string& out) {
    z_stream zs{};
    // 15 + 32: accept a gzip or a zlib header.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    out.clear();
    char buf[kChunk * 4];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        // Room left in the buffer shows that zlib has no more output pending. With a full buffer
        // another round is needed even when the input is used up. Leaving here with Z_OK makes the
        // result false.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break; // truncated input
        // A transcript stored in parts is one gzip member per part.
        if (rc == Z_STREAM_END && StartsGzipMember(zs.next_in, zs.avail_in)) rc = inflateReset(&zs);
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

// The text before the first NUL.
std::string UpToNul(const std::string& s) {
    // A transcript stored in parts has no NUL until its last part, so text without one is returned
    // whole.
    const auto nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}

// Writes 10,000 bytes, for example, as pieces of 4096, 4096 and 1808.
void WriteBlob(fb::Blob& blob, std::string_view packed) {
    blob.Create();
    for (std::size_t at = 0; at < packed.size(); at += kChunk) blob.Write(packed.substr(at, kChunk));
    blob.Close();
}

} // namespace

bool CompressTranscript(std::string_view data, std::string& packed) { return Gzip(data, packed); }

bool CompressToBlob(fb::Blob& blob, std::string_view data) {
    std::string packed;
    // Compressing comes before Create, so a failure leaves no blob begun.
    if (!Gzip(data, packed)) return false;
    WriteBlob(blob, packed);
    return true;
}

bool DecompressFromBlob(fb::Blob& blob, const fb::BlobId& id, CompressionBuffer& buffer) {
    std::string packed;
    blob.Open(id);
    char buf[kChunk];
    while (std::size_t n = blob.Read(buf, sizeof buf)) packed.append(buf, n);
    blob.Close();
    buffer.output.clear();
    // An empty blob counts as an empty transcript; Inflate would reject it, having no stream to
    // finish.
    if (packed.empty()) return true;
    return Inflate(packed, buffer.output);
}

std::int64_t DrawMessageLogId(DbCall& call) {
    // RDB$DATABASE has exactly one row, so the generator advances once per execution.
    auto& st = call.Prepared("select GEN_ID(GEN_messagelogs, 1) from RDB$DATABASE");
    st.Execute();
    return st.Fetch() ? st.GetInt64(1) : 0;
}

std::int64_t NewMessageLogId(CSmtpDB& db) {
    if (TranscriptsSwitchedOff(db)) return 0;
    std::int64_t id = 0;
    const bool drawn = RunDbCall(db, [&](DbCall& call) {
        id = DrawMessageLogId(call);
        call.Commit();
        return true;
    });
    // Gives 0 even when an id was drawn but its commit failed, so no caller uses an id from a
    // failed call.
    if (!drawn) {
        LogLine(CStr(1285));
        return 0;
    }
    return id;
}

namespace {

// The compressed bytes as the row of that id, a new row or in place, and
// the commit.
bool PutPackedRow(DbCall& call, std::int64_t id, std::string_view packed, bool update) {
    // Firebird blobs are not edited in place, so an update also writes a new blob and points the
    // row at it. Blob and row share the call's transaction and are committed together.
    fb::Blob blob(call.Db(), call.Tr());
    WriteBlob(blob, packed);
    if (update)
        ExecuteWith(call.Prepared("update messagelogs set logtxt=? where id=?"), blob.Id(), id);
    else
        ExecuteWith(call.Prepared("insert into messagelogs (id,logtxt) values (?,?)"), id, blob.Id());
    call.Commit();
    return true;
}

void StoreTranscript(CSmtpDB& db, std::int64_t id, const std::string& stored, bool update) {
    const bool done = RunDbCall(db, [&](DbCall& call) {
        std::string packed;
        // Thrown before PutPackedRow runs, so neither a blob nor a row is written.
        if (!Gzip(stored, packed)) throw fb::LogicException("the transcript could not be compressed");
        return PutPackedRow(call, id, packed, update);
    });
    if (!done && !update) LogFormat(LogSystem, CStr(1776).c_str(), static_cast<long long>(id));
}

} // namespace

bool InsertMessageLog(const CSessionLog& log, CSmtpDB& db, std::int64_t id) {
    if (id == 0 || TranscriptsSwitchedOff(db)) return true;
    std::string stored = StoredText(log);
    // Tested before the NUL is added, since after that the text is never empty.
    if (stored.empty()) return true;
    stored.push_back('\0');
    StoreTranscript(db, id, stored, false);
    return true;
}

bool StoreMessageLogPart(const CSessionLog& log, CSmtpDB& db, std::int64_t id, bool last) {
    if (id == 0 || log.Lines().empty() || TranscriptsSwitchedOff(db)) return true;
    std::string text = StoredText(log);
    if (last) text.push_back('\0');
    // The parts so far stay as they were stored; this part follows them as
    // a gzip member of its own, so nothing stored is compressed again.
    std::string part;
    if (!Gzip(text, part)) {
        LogFormat(LogSystem, CStr(1776).c_str(), static_cast<long long>(id));
        return true;
    }
    // Kept apart from `packed`: a row whose logtxt is null has no earlier bytes, yet it must be
    // updated, not inserted a second time.
    bool found = false;
    std::string packed;
    const bool read = RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(call.Prepared("select logtxt from messagelogs where id=?"), id);
        found = st.Fetch();
        if (found && !st.IsNull(1)) packed = fb::Blob::ReadAll(call.Db(), call.Tr(), st.GetBlobId(1));
        return true;
    });
    // Going on after a failed read would treat the transcript as having no earlier parts.
    if (!read) return true;
    // Members simply follow one another: 300 stored bytes and a part of 120 become a blob of 420.
    // Reading and writing are separate calls, so the parts of one id must be stored one after
    // another, or one would replace the other.
    packed += part;
    const bool done = RunDbCall(db, [&](DbCall& call) { return PutPackedRow(call, id, packed, found); });
    if (!done) LogFormat(LogSystem, CStr(1776).c_str(), static_cast<long long>(id));
    return true;
}

bool AppendMessageTranscript(CSmtpDB& db, const CSessionLog& log, std::int64_t messageId, std::int64_t& outLogId) {
    if (TranscriptsSwitchedOff(db)) return true;
    // Reset only once transcripts are known to be on; when they are off, the caller's value stays.
    outLogId = 0;
    if (messageId < 1) return false;
    std::string old;
    const bool read = RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(
            call.Prepared(
                "select m.outlogid,l.logtxt from messages m join messagelogs l on m.outlogid=l.id where m.id=?"),
            messageId);
        // The inner join gives no row when outlogid names a transcript that isn't stored, so that
        // case also takes the new-id path below.
        if (st.Fetch()) {
            outLogId = st.GetInt64(1);
            if (!st.IsNull(2)) {
                fb::Blob blob(call.Db(), call.Tr());
                CompressionBuffer buffer;
                DecompressFromBlob(blob, st.GetBlobId(2), buffer);
                // The old closing NUL must go, as readers stop at the first one: "abc" NUL plus
                // "def" has to become "abcdef" NUL, or "def" would never be seen.
                old = UpToNul(buffer.output);
            }
        }
        return true;
    });
    if (!read) return false;

    if (outLogId == 0) {
        outLogId = NewMessageLogId(db);
        // The first try plus 20 retries, 21 in all. The link is committed before InsertMessageLog
        // stores the row in a call of its own.
        const bool linked = RunDbCallRetrying(db, kMaxOutLogIdRetries + 1, [&](DbCall& call) -> std::optional<bool> {
            ExecuteWith(call.Prepared("update messages set outlogid=? where id=?"), outLogId, messageId);
            call.Commit();
            return true;
        });
        if (!linked) return false;
        InsertMessageLog(log, db, outLogId);
        return true;
    }

    // Unlike StoreMessageLogPart, this compresses the whole text again, so a transcript of several
    // members becomes a single one.
    std::string stored = old + StoredText(log);
    stored.push_back('\0');
    StoreTranscript(db, outLogId, stored, true);
    return true;
}

// False for a missing row as well as for a blob that can't be decoded; in the latter case the id
// is already set and the text is empty. A null blob is a success with empty text.
bool ReadMessageLog(CSmtpDB& db, std::int64_t id, MessageLogText& result) {
    return RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(call.Prepared("SELECT ID,LOGTXT FROM MESSAGELOGS WHERE ID = ?"), id);
        if (!st.Fetch()) return false;
        result.id = st.GetInt64(1);
        result.text.clear();
        if (!st.IsNull(2)) {
            fb::Blob blob(call.Db(), call.Tr());
            CompressionBuffer buffer;
            if (!DecompressFromBlob(blob, st.GetBlobId(2), buffer)) return false;
            result.text = UpToNul(buffer.output);
        }
        return true;
    });
}

bool ReadTranscriptIdsBefore(CSmtpDB& db, const fb::Timestamp& cutOff, std::vector<std::int64_t>& ids) {
    // The set removes duplicates across both queries and sorts: 9 and 4 from the first, 4 from the
    // second give 4, 9. The joins drop ids that have no stored transcript.
    std::set<std::int64_t> unique;
    const bool read = RunDbRead(db, [&](DbCall& call) {
        for (const char* sql : {"select logid from messages join messagelogs on messagelogs.id = messages.logid "
                                "where datetime<?",
                                "select outlogid from messages join messagelogs on messagelogs.id = "
                                "messages.outlogid where datetime<?"}) {
            auto& st = ExecuteWith(call.Prepared(sql), cutOff);
            while (st.Fetch()) unique.insert(st.GetInt64(1));
        }
        return true;
    });
    ids.assign(unique.begin(), unique.end());
    return read;
}

bool RemoveMessageLogs(CSmtpDB& db, std::span<const std::int64_t> ids) {
    return RunDbCall(db, [&](DbCall& call) {
        for (const std::int64_t id : ids) ExecuteWith(call.Prepared("execute procedure remove_message_log(?)"), id);
        // One commit after the last id keeps the deletions together; an empty span just commits.
        call.Commit();
        return true;
    });
}
