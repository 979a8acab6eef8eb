/*
 * Builds a complete HTTPS site in a scratch folder and runs it as a child process for as long as
 * the object lives. The constructor makes an authority, has it sign a certificate for localhost,
 * writes the Python script and starts it, then waits for the word "ready" in the log. Tests then
 * put files under "www", fetch them through Url with CaFile as the trusted authority, and read
 * from Requests what was asked for. Folder and port are shared by these steps, so one object needs
 * a folder of its own.
 */
#pragma once
// A loopback HTTPS server for tests (Python's, with a certificate of a
// throwaway authority made here) serving the folder "www" under `dir`.
// /moved answers with a redirect; so does any path with a file of the same
// name plus ".location" (whose text is the target). Each request is logged.
#include "platform/ChildProcess.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qmtest {

class HttpsServer {
public:
    explicit HttpsServer(const std::filesystem::path& dir) : dir_(dir), port_(UnusedLoopbackPort()) {
        const std::string d = dir.string();
        Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
             "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign"});
        // Makes only a key and a signing request; the authority above turns the request into the
        // certificate srv.pem two steps below.
        Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", d + "/srv.key",
             "-out", d + "/srv.csr"});
        std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        Run({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out", d + "/srv.pem"});
        std::filesystem::create_directories(dir / "www");
        // The handler looks for a ".location" file before it serves a path, and /moved falls back
        // to /sa/update.ini when it has none. Each request prints a GET line to stderr, and
        // "ready" is printed once the socket is bound and wrapped.
        std::ofstream(d + "/server.py") << R"(import http.server, os, ssl, sys, urllib.parse
class H(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        target = os.path.join(self.directory, urllib.parse.urlsplit(self.path).path.lstrip('/')) + '.location'
        if self.path.startswith('/moved') or os.path.isfile(target):
            where = open(target).read().strip() if os.path.isfile(target) else '/sa/update.ini'
            self.send_response(302); self.send_header('Location', where); self.end_headers(); return
        super().do_GET()
    def log_message(self, fmt, *args):
        sys.stderr.write('GET ' + self.path + '\n'); sys.stderr.flush()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2] + '/srv.pem', sys.argv[2] + '/srv.key')
s = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), lambda *a: H(*a, directory=sys.argv[2] + '/www'))
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print('ready', flush=True)
s.serve_forever()
)";
        qm::ChildOptions options;
        options.argv = {"python3", d + "/server.py", std::to_string(port_), d};
        // The log file carries both the ready line and the requests, which is how the wait below
        // and Requests can use the same source.
        options.output = qm::ChildOutput::File;
        options.outputPath = d + "/requests.log";
        server_.Start(options);
        // The server says when it listens; its start-up has no other signal.
        if (!WaitUntil([this] { return Requests().find("ready") != std::string::npos; }, std::chrono::seconds(90)))
            std::fprintf(stderr, "[test] the HTTPS test server did not say it was ready within 90 s:\n%s\n",
                         Requests().c_str());
    }
    // Uses the name and not the address; the certificate covers it.
    std::string Url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
    std::string CaFile() const { return (dir_ / "ca.pem").string(); }
    // Creates missing folders, so "sa/update.ini" works at once. An existing file is overwritten,
    // which lets a test change its answer between two requests.
    void Put(const std::string& path, const std::string& data) const {
        std::filesystem::create_directories((dir_ / "www" / path).parent_path());
        std::ofstream(dir_ / "www" / path, std::ios::binary) << data;
    }
    void Remove(const std::string& path) const { std::filesystem::remove(dir_ / "www" / path); }
    std::string WwwPath(const std::string& path) const { return (dir_ / "www" / path).string(); }
    std::string Requests() const { return ReadFile(dir_ / "requests.log"); }
    int Port() const { return port_; }

private:
    // Ignores the exit code. A failed openssl step therefore shows only later, as a server that
    // does not get ready.
    static void Run(std::vector<std::string> argv) {
        qm::ChildOptions options;
        options.argv = std::move(argv);
        qm::ChildProcess child;
        if (child.Start(options)) child.Finish();
    }

    std::filesystem::path dir_;
    uint16_t port_;
    // Declared last and so destroyed first, before the folder and port it was started with.
    qm::ChildProcess server_;
};

} // namespace qmtest
