#include "testsupport/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

namespace qmtest {

LoopbackClient::LoopbackClient(int port, std::chrono::seconds receiveBound) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const timeval bound{time_t(receiveBound.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

LoopbackClient::~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool LoopbackClient::Send(const std::string& bytes) {
    for (size_t done = 0; fd_ >= 0 && done < bytes.size();) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return fd_ >= 0;
}

std::string LoopbackClient::ReadUntilClosed() {
    std::string answer;
    char buffer[65536];
    ssize_t n = -1;
    while (fd_ >= 0 && (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, size_t(n));
    closedByServer_ = n == 0;
    return answer;
}

std::string ExchangeOverLoopback(int port, const std::string& request, std::chrono::seconds receiveBound) {
    LoopbackClient client(port, receiveBound);
    client.Send(request);
    return client.ReadUntilClosed();
}

} // namespace qmtest
