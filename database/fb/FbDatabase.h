#pragma once
// A database attachment and the transactions on it.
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
    // Deletes the database file; the attachment ends.
    void Drop();
    bool Connected() const { return handle_ != 0; }

    const ConnectParams& Params() const { return params_; }
    // "server:path", or the path alone without a server.
    std::string ConnectionString() const;
    unsigned int* NativeHandle() { return &handle_; }

private:
    ConnectParams params_;
    unsigned int handle_ = 0;
};

// A transaction on one database: read-write or read-only, concurrency
// isolation, waiting on lock conflicts (the client library's defaults).
// Rolled back on destruction unless committed.
class Transaction {
public:
    enum class Access { ReadWrite, ReadOnly };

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
