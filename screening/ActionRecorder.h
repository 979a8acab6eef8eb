#pragma once
// CActionRecorder: what the rules decided for a transaction, one entry per
// accepted recipient, and the recipient sections of the control file.
// Until the rule engine lands, no rule runs: every recipient is accepted as
// it came and its entry carries only its address and destination key.
#include <cstdint>
#include <string>
#include <vector>

class CActionRecorder {
public:
    struct Entry {
        std::string rcpt;
        std::string dest; // destination key, e.g. "D:example.com"
        int64_t domainId = 0;
        int64_t userId = 0;
        float score = 0.0f;
        int bayes = 0;
    };

    void Reset() { entries_.clear(); }
    // Keeps an accepted recipient.
    void AddRecipient(const std::string& address);
    const std::vector<Entry>& Entries() const { return entries_; }
    float Score() const { return 0.0f; }

    // The recipient section of an entry, lines "name=value" CR LF.
    static std::string WriteCtl(const Entry& entry);

private:
    std::vector<Entry> entries_;
};

// "D:" and the recipient's domain (lower case); the whole address when it has no "@".
std::string RemoteDestinationKey(const std::string& address);
