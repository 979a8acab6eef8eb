// The ClamAV plug-in: scans through clamd, sending each file with INSTREAM
// over clamd's local socket. The socket comes from "ClamAV.ini" beside the
// plug-in ("Socket=/path"), else Debian's default. Signatures are updated by
// freshclam; an update here asks clamd to reload them.
#include "screening/av/AVPluginContract.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr const char* kDefaultSocket = "/run/clamav/clamd.ctl";
constexpr int kTimeoutSeconds = 120;
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kMaxReply = 4096;

enum ScanCode { Clean = 0, Infected = 1, CannotScan = 8 };

std::string g_socketPath = kDefaultSocket;
QMAV_ProgressCallback g_progress = nullptr;

void Report(const std::string& text) {
    if (g_progress) g_progress(text.c_str());
}

std::string ReadSocketSetting(const std::string& iniPath) {
    std::ifstream in(iniPath);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Socket=", 0) == 0 && line.size() > 7) return line.substr(7);
    }
    return kDefaultSocket;
}

// The socket's time-outs keep the kernel from restarting a call that a
// signal interrupted (a reload's SIGHUP reaching this thread), so each call
// here tries again itself rather than report the scan as failed.
class ClamdConnection {
public:
    ~ClamdConnection() {
        if (fd_ >= 0) close(fd_);
    }
    bool Open() {
        sockaddr_un address{};
        if (g_socketPath.size() >= sizeof address.sun_path) return false;
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, g_socketPath.c_str(), g_socketPath.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        timeval timeout{kTimeoutSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        int connected;
        do connected = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        while (connected != 0 && errno == EINTR);
        // An interrupted connect goes on by itself; asked again, it is done.
        return connected == 0 || errno == EISCONN;
    }
    bool Send(const void* data, size_t size) {
        const char* at = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t sent = send(fd_, at, size, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            at += sent;
            size -= static_cast<size_t>(sent);
        }
        return true;
    }
    bool SendChunk(const char* data, uint32_t size) {
        uint32_t length = htonl(size);
        return Send(&length, sizeof length) && (size == 0 || Send(data, size));
    }
    // clamd ends a "z" command's reply with a NUL and sends nothing after
    // it, so the reply is read in pieces rather than byte by byte.
    std::string ReadReply() {
        std::string reply;
        char piece[512];
        while (reply.size() < kMaxReply) {
            ssize_t got = recv(fd_, piece, sizeof piece, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            const size_t size = static_cast<size_t>(got);
            const char* end = static_cast<const char*>(memchr(piece, '\0', size));
            reply.append(piece, end ? static_cast<size_t>(end - piece) : size);
            if (end) break;
        }
        if (reply.size() > kMaxReply) reply.resize(kMaxReply);
        return reply;
    }

private:
    int fd_ = -1;
};

// "stream: Eicar-Test FOUND" -> "Eicar-Test".
std::string FoundName(const std::string& reply) {
    std::string name = reply.substr(0, reply.size() - strlen(" FOUND"));
    size_t colon = name.find(": ");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

int CopyText(char* buffer, int size, const char* text) {
    if (!buffer || size <= 0) return 1;
    snprintf(buffer, static_cast<size_t>(size), "%s", text);
    return 0;
}

} // namespace

extern "C" {

int QMAV_Init(const char* pluginPath, QMAV_InitBlock* block) {
    std::string path = pluginPath ? pluginPath : "";
    g_socketPath = ReadSocketSetting(path.substr(0, path.rfind('/') + 1) + "ClamAV.ini");
    g_progress = block ? block->progress : nullptr;
    return 0;
}

int QMAV_Uninit(void) {
    g_progress = nullptr;
    return 0;
}

int QMAV_ScanFile(const char* path, char* virusName) {
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return CannotScan;
    ClamdConnection clamd;
    bool sent = clamd.Open() && clamd.Send("zINSTREAM", 10);
    char buffer[kChunkSize];
    ssize_t got = 0;
    while (sent) {
        got = read(file, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        sent = clamd.SendChunk(buffer, static_cast<uint32_t>(got));
    }
    close(file);
    // clamd may refuse mid-stream (size limit) and answer at once: read the
    // reply whenever the connection stands.
    if (got < 0) return CannotScan;
    if (sent) clamd.SendChunk(nullptr, 0);
    std::string reply = clamd.ReadReply();
    if (reply.ends_with(" OK")) return Clean;
    if (reply.ends_with(" FOUND")) {
        snprintf(virusName, QMAV_VirusNameSize, "%s", FoundName(reply).c_str());
        return Infected;
    }
    return CannotScan;
}

int QMAV_DoUpdate(void) {
    ClamdConnection clamd;
    if (!clamd.Open() || !clamd.Send("zRELOAD", 8)) {
        Report("Unable to reach clamd at " + g_socketPath);
        return 1;
    }
    std::string reply = clamd.ReadReply();
    Report(reply == "RELOADING" ? "clamd is reloading its signature database" : "clamd answered: " + reply);
    return reply == "RELOADING" ? 0 : 1;
}

int QMAV_GetPluginName(char* buffer, int size) { return CopyText(buffer, size, "ClamAV (clamd)"); }
int QMAV_GetPluginVersion(char* buffer, int size) { return CopyText(buffer, size, "1.0"); }
int QMAV_GetPluginInfo(char* buffer, int size) { return CopyText(buffer, size, "Scans through clamd with INSTREAM"); }
int QMAV_GetAttemptClean(void) { return 0; }
int QMAV_SetAttemptClean(int) { return 0; }
int QMAV_GetSignatureCount(void) { return 0; }
int QMAV_Reload(void) { return QMAV_DoUpdate(); }
}
