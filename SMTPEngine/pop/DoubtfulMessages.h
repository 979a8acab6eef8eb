#pragma once
// DoubtfulMessages: the messages whose end was in doubt, by account and
// UIDL, within the process. A message in doubt once is fetched again alone
// in a later session; in doubt again it is left on the server and skipped.
// What is remembered is bounded: the oldest entry makes room for a new one,
// and an account's entries go once its server no longer lists them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

class DoubtfulMessages {
public:
    enum class Standing { Clear, FetchAlone, Skip };
    static constexpr size_t kMostRemembered = 512;

    // The doubts of every session in the process.
    static DoubtfulMessages& Process();

    Standing Of(int64_t account, const std::string& uidl) const;
    // One more doubt about the message's end; answers its standing now.
    Standing Doubted(int64_t account, const std::string& uidl);
    // Its end was confirmed at last.
    void Forget(int64_t account, const std::string& uidl);
    // Forgets the account's messages that are not listed.
    void Prune(int64_t account, const std::set<std::string>& listed);
    size_t Size() const;

private:
    using Key = std::pair<int64_t, std::string>;
    static constexpr int kDoubtsToSkip = 2;
    struct Entry {
        int doubts = 0;
        uint64_t since = 0; // the order in which entries came
        Standing Now() const { return doubts >= kDoubtsToSkip ? Standing::Skip : Standing::FetchAlone; }
    };
    void MakeRoom();

    mutable std::mutex lock_;
    std::map<Key, Entry> entries_;
    uint64_t next_ = 0;
};
