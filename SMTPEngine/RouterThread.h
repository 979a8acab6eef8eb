#pragma once
// CRouterThread: takes every complete message of the Inbound queue (its lock
// file gone) and stores it. Until routing lands this is all it does: one
// queued row per recipient section of the control file, with the message as
// its body, then the queue files go.
#include "foundation/threads/Thread.h"

#include <map>
#include <string>
#include <vector>

// A control file as sections of name=value pairs, in file order.
struct ControlFile {
    std::map<std::string, std::string> parameters;
    std::vector<std::map<std::string, std::string>> recipients;
};
// False when the file cannot be read.
bool ReadControlFile(const std::string& path, ControlFile& out);

class CRouterThread : public CThread {
public:
    // Handle 0 ends the thread (after a last pass); `queued` asks for a pass.
    CRouterThread(qm::Waitable* shutdown, qm::Waitable* queued);

    // Stores every complete message of the folder; answers how many.
    int StoreQueuedMessages(const std::string& inbound);

protected:
    bool OnHandleSignalled(int index) override;
    void OnTimer() override;
    void OnShutdown() override;

private:
    bool StoreMessage(const std::string& messageFile, const std::string& ctlFile);
};
