#pragma once
// The server's services manager: backup, restore and database properties.
#include <string>

namespace fb {

class Service {
public:
    // server: host name of the Firebird server ("localhost").
    Service(std::string server, std::string user, std::string password);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void Connect();
    void Disconnect();
    bool Connected() const { return handle_ != 0; }

    // Start a backup or restore; read its output with WaitMsg, or Wait.
    // skipGarbageCollection: the backup leaves old record versions alone.
    void StartBackup(const std::string& databaseFile, const std::string& backupFile, bool verbose,
                     bool skipGarbageCollection = false);
    // replace: overwrite an existing database file; otherwise create a new one only.
    void StartRestore(const std::string& backupFile, const std::string& databaseFile, int pageSize, bool replace,
                      bool verbose);
    // The next output line of the running service; false once it has finished.
    // A failure of the service is thrown as SqlException.
    bool WaitMsg(std::string& line);
    // Reads and drops the output until the service has finished.
    void Wait();

    // Forced (synchronous) writes on or off for a database file.
    void SetForcedWrites(const std::string& databaseFile, bool forced);

private:
    void Start(const std::string& request, const char* context);

    std::string server_;
    std::string user_;
    std::string password_;
    unsigned int handle_ = 0;
};

} // namespace fb
