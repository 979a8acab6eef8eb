/*
 * Turns accepted recipients into entries and writes an entry as the text of a control file
 * section. The destination key is built from the domain alone, so addresses that differ only in
 * the local part or in the case of the domain share a key.
 */
#include "screening/ActionRecorder.h"

#include <cctype>
#include <cstdio>

std::string RemoteDestinationKey(const std::string& address) {
    // The last "@" counts, so a quoted local part that contains one, as in "a@b"@Example.COM,
    // still gives D:example.com.
    size_t at = address.rfind('@');
    std::string domain = at == std::string::npos ? address : address.substr(at + 1);
    // A negative char would be outside the range tolower accepts, hence the cast.
    for (char& c : domain) c = char(std::tolower(static_cast<unsigned char>(c)));
    return "D:" + domain;
}

void CActionRecorder::AddRecipient(const std::string& address) {
    Entry entry;
    entry.rcpt = address;
    entry.dest = RemoteDestinationKey(address);
    entries_.push_back(entry);
}

std::string CActionRecorder::WriteCtl(const Entry& entry) {
    char score[32];
    std::snprintf(score, sizeof score, "%.2f", double(entry.score));
    std::string text;
    auto line = [&text](const char* name, const std::string& value) {
        text += name;
        text += '=';
        text += value;
        text += "\r\n";
    };
    line("rcpt", entry.rcpt);
    line("dest", entry.dest);
    line("discard", "0");
    line("fileinto", "");
    line("redirect", "");
    line("redirectcopy", "0");
    line("learnspam", "0");
    line("learnham", "0");
    line("filterid", "0");
    line("reason", "0");
    line("domainid", std::to_string(entry.domainId));
    line("userid", std::to_string(entry.userId));
    line("score", score);
    line("bayes", std::to_string(entry.bayes));
    line("reject", "0");
    line("disconnect", "0");
    line("text_mod_count", "0");
    line("disclaimer_count", "0");
    return text;
}
