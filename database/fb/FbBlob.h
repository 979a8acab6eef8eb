#pragma once
// A blob of one transaction: written whole, read in chunks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fb {

class Database;
class Transaction;

// The id a blob column holds.
struct BlobId {
    std::int32_t high = 0;
    std::uint32_t low = 0;
    bool IsEmpty() const { return high == 0 && low == 0; }
};

class Blob {
public:
    Blob(Database& db, Transaction& tr);
    ~Blob();
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;

    // Writing: Create, Write (any number of times), Close; then Id().
    void Create();
    void Write(std::string_view data);
    // Reading: Open, Read until it returns 0, Close.
    void Open(const BlobId& id);
    std::size_t Read(char* buffer, std::size_t size);
    void Close();
    // Cancels a blob being written, or closes one being read.
    void Cancel();

    BlobId Id() const { return id_; }

    // Conveniences: a whole blob written from or read into a string.
    static BlobId WriteAll(Database& db, Transaction& tr, std::string_view data);
    static std::string ReadAll(Database& db, Transaction& tr, const BlobId& id);

private:
    Database& db_;
    Transaction& tr_;
    unsigned int handle_ = 0;
    bool writing_ = false;
    BlobId id_;
};

} // namespace fb
