#include "database/messages/Transcripts.h"

#include "database/messages/MessagesSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbBlob.h"
#include "database/fb/FbStatement.h"
#include "foundation/log/Log.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/Str.h"

#include <zlib.h>

#include <cstring>

namespace {

constexpr std::size_t kChunk = 4096;
// Updates of a message's outlogid that meet a concurrent change are retried;
// the bound keeps a stuck row from holding a send thread for ever.
constexpr int kMaxOutLogIdRetries = 20;

std::string StoredText(const CSessionLog& log) {
    std::string text;
    for (const auto& line : log.Lines())
        text += line.second;
    return text;
}

bool Gzip(std::string_view data, std::string& out) {
    z_stream zs{};
    // 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    out.resize(deflateBound(&zs, data.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END;
}

bool Inflate(const std::string& in, std::string& out) {
    z_stream zs{};
    // 15 + 32: accept a gzip or a zlib header.
    if (inflateInit2(&zs, 15 + 32) != Z_OK)
        return false;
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
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)
            break;  // truncated input
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

// The text before the first NUL.
std::string UpToNul(const std::string& s) {
    const auto nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}

} // namespace

bool CompressToBlob(fb::Blob& blob, std::string_view data) {
    std::string packed;
    if (!Gzip(data, packed))
        return false;
    blob.Create();
    for (std::size_t at = 0; at < packed.size(); at += kChunk)
        blob.Write(std::string_view(packed).substr(at, kChunk));
    blob.Close();
    return true;
}

bool DecompressFromBlob(fb::Blob& blob, const fb::BlobId& id, CompressionBuffer& buffer) {
    std::string packed;
    blob.Open(id);
    char buf[kChunk];
    while (std::size_t n = blob.Read(buf, sizeof buf))
        packed.append(buf, n);
    blob.Close();
    buffer.output.clear();
    if (packed.empty())
        return true;
    return Inflate(packed, buffer.output);
}

std::int64_t NewMessageLogId(CSmtpDB& db) {
    if (TranscriptsSwitchedOff(db))
        return 0;
    try {
        DbCall call(db);
        auto& tr = call.Tr();
        auto& st = call.St();
        st.Execute("select GEN_ID(GEN_messagelogs, 1) from RDB$DATABASE");
        std::int64_t id = st.Fetch() ? st.GetInt64(1) : 0;
        tr.Commit();
        return id;
    } catch (const fb::Exception& e) {
        LogLine(CStr(1285));
        ReportDBException(e, db);
        return 0;
    }
}

namespace {

void StoreTranscript(CSmtpDB& db, std::int64_t id, const std::string& stored, bool update) {
    try {
        DbCall call(db);
        auto& tr = call.Tr();
        fb::Blob blob(*db.Handle(), tr);
        if (!CompressToBlob(blob, stored))
            throw fb::LogicException("the transcript could not be compressed");
        auto& st = call.St();
        if (update) {
            st.Prepare("update messagelogs set logtxt=? where id=?");
            st.Set(1, blob.Id());
            st.Set(2, id);
        } else {
            st.Prepare("insert into messagelogs (id,logtxt) values (?,?)");
            st.Set(1, id);
            st.Set(2, blob.Id());
        }
        st.Execute();
        tr.Commit();
    } catch (const fb::Exception& e) {
        if (!update)
            LogFormat(LogSystem, CStr(1776).c_str(), static_cast<long long>(id));
        ReportDBException(e, db);
    }
}

} // namespace

bool InsertMessageLog(const CSessionLog& log, CSmtpDB& db, std::int64_t id) {
    if (id == 0 || TranscriptsSwitchedOff(db))
        return true;
    std::string stored = StoredText(log);
    if (stored.empty())
        return true;
    stored.push_back('\0');
    StoreTranscript(db, id, stored, false);
    return true;
}

bool AppendMessageTranscript(CSmtpDB& db, const CSessionLog& log, std::int64_t messageId, std::int64_t& outLogId) {
    if (TranscriptsSwitchedOff(db))
        return true;
    outLogId = 0;
    if (messageId < 1)
        return false;
    std::string old;
    try {
        DbCall call(db);
        auto& tr = call.Tr();
        auto& st = call.St();
        st.Prepare("select m.outlogid,l.logtxt from messages m join messagelogs l on m.outlogid=l.id where m.id=?");
        st.Set(1, messageId);
        st.Execute();
        if (st.Fetch()) {
            outLogId = st.GetInt64(1);
            if (!st.IsNull(2)) {
                fb::Blob blob(*db.Handle(), tr);
                CompressionBuffer buffer;
                DecompressFromBlob(blob, st.GetBlobId(2), buffer);
                old = UpToNul(buffer.output);
            }
        }
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }

    if (outLogId == 0) {
        outLogId = NewMessageLogId(db);
        for (int attempt = 0;; ++attempt) {
            try {
                DbCall call(db);
                auto& tr = call.Tr();
                auto& st = call.St();
                st.Prepare("update messages set outlogid=? where id=?");
                st.Set(1, outLogId);
                st.Set(2, messageId);
                st.Execute();
                tr.Commit();
                break;
            } catch (const fb::SqlException& e) {
                if (e.EngineCode() == fb::kUpdateConflict && attempt < kMaxOutLogIdRetries)
                    continue;
                ReportDBException(e, db);
                return false;
            } catch (const fb::Exception& e) {
                ReportDBException(e, db);
                return false;
            }
        }
        InsertMessageLog(log, db, outLogId);
        return true;
    }

    std::string stored = old + StoredText(log);
    stored.push_back('\0');
    StoreTranscript(db, outLogId, stored, true);
    return true;
}

bool ReadMessageLog(CSmtpDB& db, std::int64_t id, MessageLogText& result) {
    try {
        DbCall call(db);
        auto& tr = call.Tr();
        auto& st = call.St();
        st.Prepare("SELECT ID,LOGTXT FROM MESSAGELOGS WHERE ID = ?");
        st.Set(1, id);
        st.Execute();
        if (!st.Fetch())
            return false;
        result.id = st.GetInt64(1);
        result.text.clear();
        if (!st.IsNull(2)) {
            fb::Blob blob(*db.Handle(), tr);
            CompressionBuffer buffer;
            if (!DecompressFromBlob(blob, st.GetBlobId(2), buffer))
                return false;
            result.text = UpToNul(buffer.output);
        }
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}
