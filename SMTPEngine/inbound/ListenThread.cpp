#include "SMTPEngine/inbound/ListenThread.h"

#include "services/AddressList.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/log/Log.h"

#include <cstdlib>
#include <set>

CListenThread::CListenThread(qm::Waitable* listenerStop, IInboundEngine& engine) : engine_(engine) {
    m_name = "Listen Thread";
    m_handles.push_back(listenerStop);
}

bool CListenThread::OnStartup() {
    if (!CThread::OnStartup()) {
        opened_.Set();
        return false;
    }
    CGlobalSettingsMap& domain = GlobalSettings("Domain");
    struct Service {
        const char* key;
        const char* fallback;
        const char* name;
    };
    const Service services[] = {
        {"SmtpIn", "25", "SMTP"}, {"SmtpInSSL", "465", "SSL-SMTP"}, {"SmtpInAuth", "587", "MSA"}};
    std::string ports[3];
    for (int i = 0; i < 3; ++i) {
        std::string value;
        ports[i] = domain.Lookup(services[i].key, value) ? value : services[i].fallback;
    }
    std::string addresses = domain.GetString("SmtpIPs");
    if (addresses.empty()) addresses = "0.0.0.0";

    engine_.AddReceiveThread();

    for (const std::string& address : SplitAddressList(addresses)) {
        if (address.empty()) continue;
        std::set<int> used;
        for (int i = 0; i < 3; ++i) {
            for (const std::string& text : SplitAddressList(ports[i])) {
                int port = std::atoi(text.c_str());
                if (port <= 0 || used.count(port)) continue;
                used.insert(port);
                if (sockets_.size() + 1 >= qm::kMaxWaitObjects) {
                    LogFormat(LogSystem, "Too many listening sockets; %s:%d is not served", address.c_str(), port);
                    continue;
                }
                auto socket = std::make_unique<CListeningSocket>(Dispatcher());
                bool started = socket->Start(port, address.c_str(), services[i].name);
                socket->SessionLog().Flush(0);
                if (started) {
                    m_handles.push_back(socket->SocketEventHandle());
                    sockets_.push_back(std::move(socket));
                }
            }
        }
    }
    opened_.Set();
    return true;
}

ConnectionDispatcher CListenThread::Dispatcher() const {
    return [&engine = engine_](qm::UniqueFd socket, unsigned int portWord) {
        engine.DispatchConnection(std::move(socket), portWord);
    };
}

bool CListenThread::OnHandleSignalled(int index) {
    if (index == 0) return true;
    if (index >= 1 && size_t(index) <= sockets_.size()) sockets_[size_t(index) - 1]->HandleNetworkEvents();
    return false;
}

void CListenThread::OnShutdown() {
    for (auto& socket : sockets_) socket->CloseSocket();
    sockets_.clear();
    m_handles.resize(1);
    CThread::OnShutdown();
}
