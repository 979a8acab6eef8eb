/*
 * Collects a server's offers from the lines of its EHLO answer. Reading only sets flags, so offers
 * add up over the lines until Clear, and the caller's keyword mask limits what a line may set.
 */
#include "foundation/net/SmtpCapabilities.h"

#include "foundation/text/TextFunctions.h"

#include <strings.h>

void CSmtpCapabilities::Read(const std::string& line, unsigned keywords) {
    if (line.size() < 4 || line.compare(0, 3, "250") != 0 || (line[3] != ' ' && line[3] != '-')) return;
    const char* keyword = line.c_str() + 4;
    if ((keywords & kSize) && StringStartsWith(keyword, "SIZE")) {
        size_ = true;
    } else if ((keywords & kAuth) && StringStartsWith(keyword, "AUTH") && (keyword[4] == ' ' || keyword[4] == '=')) {
        // Nine characters precede the list: "250-AUTH=LOGIN" leaves "LOGIN".
        ReadMechanisms(line.substr(9));
    } else if ((keywords & kStartTls) && StringStartsWith(keyword, "STARTTLS")) {
        startTls_ = true;
    } else if ((keywords & kVrfy) && StringStartsWith(keyword, "VRFY")) {
        vrfy_ = true;
    }
}

void CSmtpCapabilities::ReadMechanisms(const std::string& list) {
    size_t pos = 0;
    for (;;) {
        const size_t end = list.find(' ', pos);
        // Two blanks in a row give an empty word, which matches neither name.
        const std::string word = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (strcasecmp(word.c_str(), "CRAM-MD5") == 0) cramMd5_ = true;
        if (strcasecmp(word.c_str(), "LOGIN") == 0) login_ = true;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
}
