#pragma once
// The server's services manager: backup, restore and database properties.
#include <fstream>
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
    // This process reads the backup file and hands it to the server as the
    // restore asks for it (WaitMsg does): the server reading a file that ends
    // early itself asks a terminal for the next volume and closes the file's
    // descriptor twice, which can close another client's connection or
    // database file. A file this process cannot open is thrown as Exception.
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
    // The answer to the server's last request for backup bytes: the next
    // chunk of the file, or an empty one at its end.
    std::string NextBackupChunk();

    std::ifstream backup_;    // open while a restore may still ask for bytes
    unsigned int wanted_ = 0; // bytes the server asked for in its last answer

    std::string server_;
    std::string user_;
    std::string password_;
    unsigned int handle_ = 0;
};

} // namespace fb
