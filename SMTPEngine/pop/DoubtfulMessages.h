#pragma once
// DoubtfulMessages: the messages of the accounts that are not taken as they
// are, by account and UIDL, within the process. A message whose end was in
// doubt once is fetched again alone in a later session; in doubt again it is
// left on the server and skipped. A message that another try would find the
// same (a header section past the header list's bounds, no recipient of the
// account's domain) is left on the server and skipped at once.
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
    // Why a message is not taken.
    enum class Cause { EndInDoubt, HeaderSectionPastBounds, NoRecipient };
    static constexpr size_t kMostRemembered = 512;

    // The doubts of every session in the process.
    static DoubtfulMessages& Process();
    // Why a message is left on the server, as the log says it.
    static std::string Reason(Cause cause);

    Standing Of(int64_t account, const std::string& uidl) const;
    // EndInDoubt for a message not remembered.
    Cause CauseOf(int64_t account, const std::string& uidl) const;
    // One more doubt about the message's end; answers its standing now.
    Standing Doubted(int64_t account, const std::string& uidl);
    // Skipped from now on, for a cause that another try would meet again;
    // false when it was skipped already.
    bool Skip(int64_t account, const std::string& uidl, Cause cause);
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
        Cause cause = Cause::EndInDoubt;
        Standing Now() const {
            return cause != Cause::EndInDoubt || doubts >= kDoubtsToSkip ? Standing::Skip : Standing::FetchAlone;
        }
    };
    // The message's entry, made when there is none.
    Entry& EntryOf(const Key& key);
    void MakeRoom();

    mutable std::mutex lock_;
    std::map<Key, Entry> entries_;
    uint64_t next_ = 0;
};
