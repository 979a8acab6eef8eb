/*
 * Runs the thread that moves received messages from the Inbound folder into the database. A timer
 * tick or a signal on the second handle runs OnTimer, which stores what is ready and then has
 * deliveries scheduled; a stop makes one more storing pass without scheduling. StoreQueuedMessages
 * picks the message files that have no lock and do have a control file, and StoreMessage turns
 * each recipient section into a queued row before the files are removed.
 */
#include "SMTPEngine/RouterThread.h"

#include "SMTPEngine/EngineSettings.h"
#include "SMTPEngine/SendThread.h"
#include "database/connection/DbUtilities.h"
#include "database/connection/SmtpDB.h"
#include "database/messages/Messages.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/Log.h"

#include <strings.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

// Adds to `out` without clearing it, so callers pass an empty ControlFile. Each pair splits at its
// first '=', so "rcpt=a=b" gives the value "a=b", and pairs ahead of the first known header are
// ignored.
bool ReadControlFile(const std::string& path, ControlFile& out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::map<std::string, std::string>* section = nullptr;
    std::string line;
    while (std::getline(file, line)) {
        size_t cr = line.rfind('\r');
        if (cr != std::string::npos) line.erase(cr);
        if (line == "[Parameters]") {
            section = &out.parameters;
        } else if (line.rfind("[RCPT", 0) == 0) {
            out.recipients.emplace_back();
            section = &out.recipients.back();
        } else if (section) {
            size_t equals = line.find('=');
            if (equals != std::string::npos) (*section)[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return true;
}

CRouterThread::CRouterThread(qm::Waitable* shutdown, qm::Waitable* queued) {
    m_name = "Router Thread";
    m_period = 60000;
    // The order matters: OnHandleSignalled takes index 0 for the shutdown handle.
    m_handles.push_back(shutdown);
    m_handles.push_back(queued);
}

bool CRouterThread::OnHandleSignalled(int index) {
    if (index == 0) return true;
    OnTimer();
    return false;
}

void CRouterThread::OnTimer() {
    StoreQueuedMessages(GlobalSettings("Directories").GetString("Inbound"));
    // Runs after the storing pass, so that its rows are already written. The reference cast throws
    // std::bad_cast if the connection is of another class.
    ScheduleDeliveries(dynamic_cast<CSmtpDB&>(Database()));
}

void CRouterThread::OnShutdown() {
    // Mail accepted just before the stop is stored now, not at the next start.
    StoreQueuedMessages(GlobalSettings("Directories").GetString("Inbound"));
    CThread::OnShutdown();
}

int CRouterThread::StoreQueuedMessages(const std::string& inbound) {
    if (inbound.empty()) return 0;
    std::error_code error;
    std::vector<std::string> messages;
    // A folder that can't be opened gives an empty iteration through `error`, and the answer is 0.
    // Names are gathered first because StoreMessage deletes files from this same folder.
    for (const auto& entry : std::filesystem::directory_iterator(inbound, error)) {
        std::string name = entry.path().filename().string();
        if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".msg") == 0)
            messages.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting makes the messages go in by path order.
    std::sort(messages.begin(), messages.end());
    int stored = 0;
    for (const std::string& message : messages) {
        if (qm::HasLockFile(message)) continue; // still being received
        std::string ctl = message.substr(0, message.size() - 4) + ".ctl";
        if (!std::filesystem::exists(ctl, error))
            continue; // a message without its control file is left for the administrator
        if (StoreMessage(message, ctl)) ++stored;
    }
    return stored;
}

bool CRouterThread::StoreMessage(const std::string& messageFile, const std::string& ctlFile) {
    ControlFile control;
    if (!ReadControlFile(ctlFile, control)) return false;
    auto& db = dynamic_cast<CSmtpDB&>(Database());
    // An absent name gives an empty string, which atoll and atof below turn into 0.
    auto parameter = [&control](const char* name) {
        auto found = control.parameters.find(name);
        return found == control.parameters.end() ? std::string() : found->second;
    };
    bool ok = true;
    for (const auto& section : control.recipients) {
        auto value = [&section](const char* name) {
            auto found = section.find(name);
            return found == section.end() ? std::string() : found->second;
        };
        MessageRecord record;
        record.state = kMsgQueued;
        record.mailfrom = parameter("EnvelopeSender");
        record.ip = parameter("RemoteIP");
        record.fromuser = parameter("FromUser");
        record.fromdomain = parameter("FromDomain");
        record.subject = parameter("Subject");
        record.logid = std::atoll(parameter("LogID").c_str());
        record.rcptto = value("rcpt");
        record.destination = value("dest");
        record.todomainid = std::atoll(value("domainid").c_str());
        record.touserid = std::atoll(value("userid").c_str());
        record.score = float(std::atof(value("score").c_str()));
        record.messageFile = messageFile;
        TimestampNow(record.datetime);
        if (!WriteMessage(record, db, false, false)) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        LogFormat(LogRouting, "Unable to store %s; it stays queued", messageFile.c_str());
        return false;
    }
    // The queue files go only after every row is committed.
    std::error_code error;
    // The message goes first: if the process stops between the two removals, the leftover .ctl is
    // not picked up, since the scan looks for .msg names.
    std::filesystem::remove(messageFile, error);
    std::filesystem::remove(ctlFile, error);
    return true;
}
