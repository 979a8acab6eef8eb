// Signing a recipient's rewritten copy after every other change to it: a
// DomainKey-Signature over a small signing copy, and a DKIM-Signature from
// the DKIM library, each put in front of the file.
#include "SMTPEngine/router/RouteSigning.h"
#include "database/connection/GlobalSettings.h"
#include "SMTPEngine/router/RouteRewrite.h"
#include "database/connection/Records.h"
#include "database/screendata/Selectors.h"
#include "screening/SignatureLibraries.h"

#include <filesystem>
#include <fstream>

namespace {

// Only a dot after the last slash counts as an extension: "/tmp/qm1.tmp" gives "/tmp/qm1.DKTEMP",
// while "/tmp/a.b/qm1" has none and gives "/tmp/a.b/qm1.DKTEMP".
std::string SigningCopyName(const std::string& file) {
    const size_t dot = file.rfind('.');
    const size_t slash = file.rfind('/');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasExtension ? file.substr(0, dot) : file) + ".DKTEMP";
}

// "From:" and "Message-ID:" of the message, an empty line and its body
// (from the first line that begins with CR on), bytes as they are.
bool WriteSigningCopy(const std::string& file, const std::string& copy, const CCtlParameters& params) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << "From: " << params.Get(ctl::ActualFrom) << "\r\nMessage-ID: " << params.Get(ctl::MessageID) << "\r\n\r\n";
    std::string line;
    bool body = false;
    while (std::getline(in, line)) {
        if (!body) {
            // The empty line that ends the header is skipped with it, because the three written
            // parts above already end in one; copying starts with the line after it.
            body = !line.empty() && line[0] == '\r';
            continue;
        }
        out << line;
        // getline reaches the end of the file only on a last line without LF, so the copy gets no
        // line end that the message lacks.
        if (!in.eof()) out << '\n';
    }
    out.flush();
    return !in.bad() && bool(out);
}

} // namespace

// Each step adds the three inserted characters to the 60 of the text. A signature of 130
// characters is broken at 60 and at 123, giving lines of 60, 60 and 10; one of exactly 60 stays
// whole.
std::string FoldDomainKeysSignature(std::string signature) {
    for (size_t at = 60; at < signature.size(); at += 60 + 3) signature.insert(at, "\r\n\t");
    return signature;
}

bool SignDomainKeys(CSmtpDB& db, const CCtlParameters& params, const std::string& domain, const std::string& file) {
    if (!IsDomainKeysLibraryLoaded()) return false;
    DkimSelectorRecord key;
    const std::string selector = params.Get(ctl::DKSignSelector);
    if (!ReadSelectorByName(db, key, selector, domain) || key.PrivateKey.empty()) return false;
    const std::string copy = SigningCopyName(file);
    std::error_code error;
    // A copy that failed halfway is removed as well, so no exit leaves the signing copy behind.
    if (!WriteSigningCopy(file, copy, params)) {
        std::filesystem::remove(copy, error);
        return false;
    }
    const bool simple = GlobalSettings("DKDKIM").GetBool("SimpleCanon", false);
    const std::string signature = DomainKeysSign(copy, key.PrivateKey, simple, "from:message-id");
    std::filesystem::remove(copy, error);
    if (signature.empty()) return false;
    // The c= and h= tags must name the same canonicalization and header list that were passed to
    // DomainKeysSign, or a receiver would check other bytes than were signed. The last line has no
    // CR LF, since PrependToFile adds it.
    const std::string header = "DomainKey-Signature: a=rsa-sha1; s=" + selector + "; d=" + domain +
                               ";\r\n\tc=" + (simple ? "simple; " : "nofws; ") +
                               "q=dns; h=from:message-id;\r\n\tb=" + FoldDomainKeysSignature(signature) + ";";
    return PrependToFile(header, file);
}

bool SignDkim(CSmtpDB& db, const CCtlParameters& params, const std::string& domain, const std::string& file) {
    DkimSelectorRecord key;
    if (!ReadSelectorByName(db, key, params.Get(ctl::DKIMSignSelector), domain)) return false;
    DkimSignResult result;
    if (!SignDkimMessage(domain, key, result, file) || result.signature.empty()) return false;
    return PrependToFile(result.signature, file);
}
