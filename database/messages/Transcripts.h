#pragma once
// Session transcripts kept with a message: one messagelogs row per transcript,
// its text (the session log's lines, then one NUL) compressed in a blob.
//
// The blob is a gzip stream (RFC 1952, deflate), so a dumped blob opens with
// gunzip/zcat; a transcript stored in parts is several gzip members one after
// another, which those tools read as one text too. The reader also takes a
// bare zlib stream (RFC 1950).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CSmtpDB;
class CSessionLog;
class DbCall;
namespace fb {
class Blob;
struct BlobId;
class Timestamp;
} // namespace fb

struct MessageLogText {
    std::int64_t id = 0;
    std::string text;
};

// Uncompressed output of DecompressFromBlob.
struct CompressionBuffer {
    std::string output;
};

// A new transcript id; 0 when transcripts are switched off
// (Archiving/MsgTScriptRetention 2) or the id could not be allocated.
std::int64_t NewMessageLogId(CSmtpDB& db);
// A new transcript id drawn on the caller's call, whatever the settings.
// Ids count outside transactions: it stays spent when the call rolls back.
// Errors leave it.
std::int64_t DrawMessageLogId(DbCall& call);
// Stores the session log's lines under the id (nothing for id 0, an empty
// log, or switched-off transcripts). Always true: a transcript never stops
// a message.
bool InsertMessageLog(const CSessionLog& log, CSmtpDB& db, std::int64_t id);
// Stores the lines as the next part of the transcript of that id, creating
// the row with the first: a connection that carries many messages stores its
// dialogue as it goes instead of holding it all. `last` ends the text (its
// NUL). Nothing for id 0, an empty log or switched-off transcripts; always
// true, as InsertMessageLog.
bool StoreMessageLogPart(const CSessionLog& log, CSmtpDB& db, std::int64_t id, bool last);
// Appends the lines to the message's outbound transcript, creating it when
// missing; outLogId gets its id. True once the transcript row exists.
bool AppendMessageTranscript(CSmtpDB& db, const CSessionLog& log, std::int64_t messageId, std::int64_t& outLogId);
// Reads one transcript; its text ends before the first NUL.
bool ReadMessageLog(CSmtpDB& db, std::int64_t id, MessageLogText& result);
// The ids of the stored transcripts, inbound and outbound, of the messages
// older than the cut-off: each once, in ascending order. False, with the ids
// read so far, on a database error (reported).
bool ReadTranscriptIdsBefore(CSmtpDB& db, const fb::Timestamp& cutOff, std::vector<std::int64_t>& ids);
// Deletes the transcripts of those ids in one transaction; false, with none
// deleted, on a database error (reported).
bool RemoveMessageLogs(CSmtpDB& db, std::span<const std::int64_t> ids);

// The bytes CompressToBlob stores for the data; false when compression failed.
bool CompressTranscript(std::string_view data, std::string& packed);
// Compresses the data into a new blob (Create, Write, Close).
bool CompressToBlob(fb::Blob& blob, std::string_view data);
// Reads the blob whole and uncompresses it; false when it is not a stream
// this system wrote.
bool DecompressFromBlob(fb::Blob& blob, const fb::BlobId& id, CompressionBuffer& buffer);
