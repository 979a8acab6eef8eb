/*
 * Reads and writes Firebird blobs in pieces within one database and transaction. A blob is either
 * created and written or opened and read; handle_ tells whether it is open and writing_ which of
 * the two applies, and calls that do not fit are refused. WriteAll and ReadAll run the whole
 * sequence in one call.
 */
#include "database/fb/FbBlob.h"

#include "database/fb/FbApi.h"
#include "database/fb/FbDatabase.h"
#include "database/fb/FbException.h"

#include <algorithm>

namespace fb {

namespace {

ISC_QUAD ToQuad(const BlobId& id) {
    ISC_QUAD quad;
    quad.gds_quad_high = id.high;
    quad.gds_quad_low = id.low;
    return quad;
}

} // namespace

Blob::Blob(Database& db, Transaction& tr) : db_(db), tr_(tr) {}

Blob::~Blob() {
    // The destructor may run while another exception is under way, and a second one leaving it
    // would end the program.
    try {
        Cancel();
    } catch (const Exception&) {
    }
}

void Blob::Create() {
    if (handle_ != 0) throw LogicException("Blob::Create: blob already open");
    ISC_QUAD quad{};
    ISC_STATUS_ARRAY status;
    isc_create_blob2(status, db_.NativeHandle(), tr_.NativeHandle(), &handle_, &quad, 0, nullptr);
    detail::Check(status, "Blob::Create");
    id_.high = quad.gds_quad_high;
    id_.low = quad.gds_quad_low;
    writing_ = true;
}

void Blob::Write(std::string_view data) {
    if (handle_ == 0 || !writing_) throw LogicException("Blob::Write: blob not created");
    // A segment is at most 65535 bytes; larger pieces go in several.
    constexpr std::size_t kSegment = 32768;
    // 70000 bytes go out as 32768, 32768 and 4464; empty data writes no segment.
    while (!data.empty()) {
        const std::size_t n = std::min(kSegment, data.size());
        ISC_STATUS_ARRAY status;
        isc_put_segment(status, &handle_, static_cast<unsigned short>(n), data.data());
        detail::Check(status, "Blob::Write");
        data.remove_prefix(n);
    }
}

void Blob::Open(const BlobId& id) {
    if (handle_ != 0) throw LogicException("Blob::Open: blob already open");
    ISC_QUAD quad = ToQuad(id);
    ISC_STATUS_ARRAY status;
    isc_open_blob2(status, db_.NativeHandle(), tr_.NativeHandle(), &handle_, &quad, 0, nullptr);
    detail::Check(status, "Blob::Open");
    id_ = id;
    writing_ = false;
}

std::size_t Blob::Read(char* buffer, std::size_t size) {
    if (handle_ == 0 || writing_) throw LogicException("Blob::Read: blob not open");
    std::size_t total = 0;
    while (total < size) {
        unsigned short got = 0;
        const unsigned short want = static_cast<unsigned short>(std::min<std::size_t>(size - total, 32768));
        ISC_STATUS_ARRAY status;
        const ISC_STATUS rc = isc_get_segment(status, &handle_, &got, want, buffer + total);
        if (rc == isc_segstr_eof) break;
        // isc_segment means that the segment did not fit into the space offered. The next round
        // fetches its remainder, so it is no error.
        if (rc != isc_segment) detail::Check(status, "Blob::Read");
        total += got;
    }
    return total;
}

void Blob::Close() {
    if (handle_ == 0) return;
    ISC_STATUS_ARRAY status;
    isc_close_blob(status, &handle_);
    // Cleared before the check, so that after a throw the destructor finds nothing left to cancel.
    handle_ = 0;
    detail::Check(status, "Blob::Close");
}

void Blob::Cancel() {
    if (handle_ == 0) return;
    ISC_STATUS_ARRAY status;
    if (writing_)
        isc_cancel_blob(status, &handle_);
    else
        isc_close_blob(status, &handle_);
    handle_ = 0;
}

BlobId Blob::WriteAll(Database& db, Transaction& tr, std::string_view data) {
    Blob blob(db, tr);
    blob.Create();
    blob.Write(data);
    // Without this the destructor would cancel the blob, and the returned id would name nothing.
    blob.Close();
    return blob.Id();
}

std::string Blob::ReadAll(Database& db, Transaction& tr, const BlobId& id) {
    Blob blob(db, tr);
    blob.Open(id);
    std::string content;
    char chunk[32768];
    for (;;) {
        const std::size_t n = blob.Read(chunk, sizeof chunk);
        if (n == 0) break;
        content.append(chunk, n);
    }
    blob.Close();
    return content;
}

} // namespace fb
