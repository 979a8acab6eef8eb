/*
 * Building the server binds its UDP socket, so Port is known at once; Add then fills the table and
 * Start launches the thread that answers. That thread reads the table without a lock, so every Add
 * has to come before Start. For each query it decodes the question, looks up name and type, and
 * sends back the header, the question and the records. The stop flag and the query counter are
 * atomic because both threads use them. Destruction ends the thread before the socket is closed.
 */
#pragma once
// A tiny DNS responder on 127.0.0.1 for tests: answers UDP queries from a
// fixed table of names, so look-ups run against a real server without
// reaching any network. Unknown names get "no such name".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qmtest {

class TestDnsServer {
public:
    // The type decides which of the later fields are written; the others are ignored.
    struct Rr {
        std::string owner; // empty: the question's name
        uint16_t type = 1;
        uint32_t ttl = 300;
        std::string a;                    // A: dotted address
        std::string target;               // CNAME, PTR, MX
        uint16_t preference = 0;          // MX
        std::vector<std::string> strings; // TXT
    };
    static Rr A(const std::string& address, uint32_t ttl = 300, const std::string& owner = "") {
        Rr r;
        r.owner = owner;
        r.type = 1;
        r.ttl = ttl;
        r.a = address;
        return r;
    }
    // For records whose data is a name. The preference is written only for type 15.
    static Rr Named(uint16_t type, const std::string& target, uint16_t preference = 0) {
        Rr r;
        r.type = type;
        r.target = target;
        r.preference = preference;
        return r;
    }
    static Rr Txt(std::vector<std::string> strings) {
        Rr r;
        r.type = 16;
        r.strings = std::move(strings);
        return r;
    }
    struct Reply {
        int rcode = 0;
        std::vector<Rr> answers;
        std::vector<Rr> additional;
    };
    // A reply carrying these records.
    static Reply Answer(std::vector<Rr> answers, std::vector<Rr> additional = {}) {
        Reply reply;
        reply.answers = std::move(answers);
        reply.additional = std::move(additional);
        return reply;
    }
    // An empty reply with this response code (2 SERVFAIL, 3 NXDOMAIN).
    static Reply Rcode(int rcode) {
        Reply reply;
        reply.rcode = rcode;
        return reply;
    }

    // The port is left at zero so the system picks a free one, and getsockname reads it back.
    // Several servers can therefore run side by side.
    TestDnsServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    // The thread must end before the descriptor is closed, since it polls and reads it. It sees
    // the flag within about 50 ms when idle. A server that was never started has no thread to
    // join.
    ~TestDnsServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    // Names are matched in lower case; the key is "name/type".
    void Add(const std::string& name, uint16_t type, Reply reply) { table_[Key(name, type)] = std::move(reply); }
    void Start() {
        thread_ = std::thread([this] { Loop(); });
    }
    uint16_t Port() const { return port_; }
    int Queries() const { return queries_; }

private:
    // "Mail.Test" with type 15 becomes "mail.test/15", so the case used in a query does not
    // matter.
    static std::string Key(std::string name, uint16_t type) {
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        return name + "/" + std::to_string(type);
    }
    // DNS numbers go high byte first: 300 is written as 0x01 0x2C.
    static void Put16(std::string& out, uint16_t v) {
        out += char(v >> 8);
        out += char(v & 0xFF);
    }
    static void Put32(std::string& out, uint32_t v) {
        Put16(out, uint16_t(v >> 16));
        Put16(out, uint16_t(v & 0xFFFF));
    }
    // Each label is preceded by its length and a zero byte ends the name: "mail.test" becomes 4
    // mail 4 test 0. A trailing dot adds no empty label, and an empty name gives just the zero
    // byte.
    static std::string EncodeName(const std::string& name) {
        std::string out;
        size_t start = 0;
        while (start < name.size()) {
            size_t dot = name.find('.', start);
            if (dot == std::string::npos) dot = name.size();
            out += char(dot - start);
            out += name.substr(start, dot - start);
            start = dot + 1;
        }
        out += '\0';
        return out;
    }
    // Names are written out in full, without compression pointers, so no offsets into the message
    // have to be tracked.
    static void PutRr(std::string& out, const Rr& rr, const std::string& qname) {
        out += rr.owner.empty() ? EncodeName(qname) : EncodeName(rr.owner);
        Put16(out, rr.type);
        Put16(out, 1);
        Put32(out, rr.ttl);
        // Built apart from the message because its length has to be written before it.
        std::string data;
        if (rr.type == 1) {
            in_addr a{};
            ::inet_pton(AF_INET, rr.a.c_str(), &a);
            // inet_pton already stores the address in network order, so the four bytes are copied
            // as they are.
            data.assign(reinterpret_cast<const char*>(&a), 4);
        } else if (rr.type == 15) {
            Put16(data, rr.preference);
            data += EncodeName(rr.target);
        } else if (rr.type == 16) {
            // A TXT record holds a series of strings, each with its own length byte, so the split
            // given by the test is preserved on the wire.
            for (const std::string& s : rr.strings) {
                data += char(s.size());
                data += s;
            }
        } else {
            // CNAME, PTR and other types carry nothing but a name.
            data = EncodeName(rr.target);
        }
        Put16(out, uint16_t(data.size()));
        out += data;
    }

    void Loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout brings the loop back to check stop_ even when no query comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            unsigned char buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // 17 bytes is the least a query can have: 12 of header, 1 for an empty name and 4 for
            // type and class.
            if (n < 17) continue;
            // Counted before the look-up, so queries for unknown names are included.
            ++queries_;
            // Question: labels from offset 12, then type and class.
            std::string qname;
            size_t pos = 12;
            while (pos < size_t(n) && buf[pos]) {
                size_t l = buf[pos];
                if (!qname.empty()) qname += '.';
                qname.append(reinterpret_cast<char*>(buf + pos + 1), l);
                pos += l + 1;
            }
            pos += 1;
            if (pos + 4 > size_t(n)) continue;
            uint16_t qtype = uint16_t((buf[pos] << 8) | buf[pos + 1]);
            // For "a.test" the name takes 8 bytes from offset 12, the type starts at 20 and the
            // question ends at 24.
            const size_t questionEnd = pos + 4;

            Reply reply;
            // The default when the table has no entry. As the type is part of the key, a name
            // known only under another type gets this code too.
            reply.rcode = 3;
            auto it = table_.find(Key(qname, qtype));
            if (it != table_.end()) reply = it->second;
            std::string out(reinterpret_cast<char*>(buf), 2); // id
            // The response code sits in the lowest bits, so code 3 gives 0x8183.
            Put16(out, uint16_t(0x8180 | reply.rcode));       // answer, recursion, rcode
            // The four counts follow in fixed order: questions, answers, authority and additional.
            // No authority records are sent, so the third is zero.
            Put16(out, 1);
            Put16(out, uint16_t(reply.answers.size()));
            Put16(out, 0);
            Put16(out, uint16_t(reply.additional.size()));
            // The question is copied back byte for byte, which keeps the letter case the client
            // used.
            out.append(reinterpret_cast<char*>(buf + 12), questionEnd - 12);
            for (const Rr& rr : reply.answers) PutRr(out, rr, qname);
            for (const Rr& rr : reply.additional) PutRr(out, rr, qname);
            ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::map<std::string, Reply> table_;
    std::thread thread_;
};

} // namespace qmtest
