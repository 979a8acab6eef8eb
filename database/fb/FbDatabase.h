#pragma once
// A database attachment and the transactions on it.
#include <cstdint>
#include <functional>
#include <string>

namespace fb {

struct ConnectParams {
    std::string server; // host name; empty for a direct path
    std::string path;   // database file
    std::string user;
    std::string password;
    std::string role;
    std::string charset = "UTF8"; // connection character set
    std::string createParams;     // extra clauses for CREATE DATABASE, e.g. "PAGE_SIZE 4096"
};

// One attachment to one database. Not copyable; one owner thread.
class Database {
public:
    explicit Database(ConnectParams params);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Creates the database file with the given SQL dialect and no default
    // character set. The attachment made for the creation is closed again;
    // call Connect to use the database.
    void Create(int dialect = 3);
    void Connect();
    // Does nothing when not connected.
    void Disconnect();
    // Runs before Disconnect or Drop ends the attachment, which the server
    // refuses while a transaction is open: for an owner that keeps one open.
    void SetBeforeDetach(std::function<void()> hook) { beforeDetach_ = std::move(hook); }
    // Deletes the database file; the attachment ends.
    void Drop();
    bool Connected() const { return handle_ != 0; }
    // Tells one attachment from every other of the process, this object's
    // earlier and later ones too (0 while not connected): what was prepared
    // on an attachment is valid only while its serial lasts.
    std::uint64_t AttachmentSerial() const { return handle_ != 0 ? serial_ : 0; }

    const ConnectParams& Params() const { return params_; }
    // "server:path", or the path alone without a server.
    std::string ConnectionString() const;
    unsigned int* NativeHandle() { return &handle_; }

private:
    ConnectParams params_;
    unsigned int handle_ = 0;
    std::uint64_t serial_ = 0;
    std::function<void()> beforeDetach_;
};

// A transaction on one database: read-write or read-only, concurrency
// isolation, waiting on lock conflicts (the client library's defaults).
// Rolled back on destruction unless committed.
class Transaction {
public:
    // ReadLatest: read-only, and each statement reads the rows committed
    // when it runs (read committed, record versions), so that one such
    // transaction can serve many look-ups one after the other.
    enum class Access { ReadWrite, ReadOnly, ReadLatest };

    explicit Transaction(Database& db, Access access = Access::ReadWrite);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void Start();
    void Commit();
    void Rollback();
    bool Started() const { return handle_ != 0; }

    Database& Db() { return db_; }
    unsigned int* NativeHandle() { return &handle_; }

private:
    Database& db_;
    Access access_;
    unsigned int handle_ = 0;
};

} // namespace fb
