#pragma once
// One fuzz input of the inbound SMTP session: the bytes a client sends, in
// pieces whose size the first byte chooses, go through the session's line
// and command readers (AUTH exchanges included). The session is reused for
// every input, as a receive thread reuses it; its peer is one end of a
// socket pair and there is no database. Nothing leaves the machine: the
// look-ups of client-chosen names go to a responder on loopback that knows
// no name.
#include "SMTPEngine/inbound/RemoteSocket.h"
#include "database/connection/GlobalSettings.h"
#include "foundation/config/LanguageStrings.h"
#include "platform/Dns.h"
#include "platform/UniqueFd.h"
#include "platform/tests/TestDnsServer.h"
#include "testsupport/fuzz/FuzzScratch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace smtpfuzz {

class FuzzSession : public CRemoteSocket {
public:
    FuzzSession() {
        // Every mechanism is offered in plain text, so the fuzzer reaches them.
        GlobalSettings("Special").SetString("AllowPlainTextPasswords", "YES");
        GlobalSettings("Special").MergeChanges();
        // Where there is no loopback (a network namespace of its own), the
        // stub cannot listen and the look-ups fail without a packet sent.
        resolver_.Start();
        qm::SetDnsServer("127.0.0.1", resolver_.Port());
        qm::SetDnsTimeouts(200, 1);
        // The replies and log lines read their texts from the project's file.
        CLanguageStrings::SetFilePlaces(QM_SOURCE_DIR "/Templates/", "");
        RegisterLanguageTextLoader();
        // Messages are received into a scratch queue that each input empties.
        inbound_ = qmfuzz::ScratchPath("qmsmtpfuzz");
        std::filesystem::create_directories(inbound_);
        GlobalSettings("Directories").SetString("Inbound", inbound_.string() + "/");
        GlobalSettings("Directories").MergeChanges();
        Bind(nullptr, 0, nullptr);
    }

    void Feed(const uint8_t* data, size_t size) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return;
        StartSession(qm::UniqueFd(pair[0]), 2525);
        const size_t piece = size > 0 ? size_t(data[0] % 64) + 1 : 1;
        for (size_t at = size > 0 ? 1 : 0; at < size && State() == Connected; at += piece) {
            const size_t count = size - at < piece ? size - at : piece;
            ReceiveBuffer().Append(data + at, count);
            OnReceive(int(ReceiveBuffer().Size()));
            Drain(pair[1]);
        }
        if (State() == Connected) Close();
        Drain(pair[1]);
        ::close(pair[1]);
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(inbound_, error))
            std::filesystem::remove(entry.path(), error);
    }

private:
    // The replies are read away so that the session never waits on a full socket.
    static void Drain(int fd) {
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }

    qmtest::TestDnsServer resolver_;
    std::filesystem::path inbound_;
};

inline void RunInput(const uint8_t* data, size_t size) {
    static FuzzSession* session = new FuzzSession;
    session->Feed(data, size);
}

} // namespace smtpfuzz
