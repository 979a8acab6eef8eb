/*
 * Keeps a bounded, mutex-guarded map from account and UIDL to the reason and number of doubts
 * about a message. Doubted and Skip create or change an entry through EntryOf, and Of derives the
 * standing from it, with a missing entry counting as Clear. Forget and Prune take entries out
 * again.
 */
#include "SMTPEngine/pop/DoubtfulMessages.h"

#include "foundation/text/Str.h"

#include <algorithm>

DoubtfulMessages& DoubtfulMessages::Process() {
    static DoubtfulMessages doubts;
    return doubts;
}

std::string DoubtfulMessages::Reason(Cause cause) {
    int text = 7511; // its end was in doubt twice
    switch (cause) {
        case Cause::HeaderSectionPastBounds:
            text = 7512;
            break;
        case Cause::NoRecipient:
            text = 7513;
            break;
        case Cause::EndInDoubt:
            break;
    }
    return CStr().LoadStringId(text);
}

DoubtfulMessages::Standing DoubtfulMessages::Of(int64_t account, const std::string& uidl) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find({account, uidl});
    return found == entries_.end() ? Standing::Clear : found->second.Now();
}

DoubtfulMessages::Cause DoubtfulMessages::CauseOf(int64_t account, const std::string& uidl) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find({account, uidl});
    return found == entries_.end() ? Cause::EndInDoubt : found->second.cause;
}

DoubtfulMessages::Standing DoubtfulMessages::Doubted(int64_t account, const std::string& uidl) {
    std::lock_guard<std::mutex> guard(lock_);
    Entry& entry = EntryOf({account, uidl});
    // The first doubt gives 1 and FetchAlone, the second gives 2 and Skip; further ones leave the
    // count at 2.
    entry.doubts = std::min(entry.doubts + 1, kDoubtsToSkip);
    return entry.Now();
}

bool DoubtfulMessages::Skip(int64_t account, const std::string& uidl, Cause cause) {
    std::lock_guard<std::mutex> guard(lock_);
    Entry& entry = EntryOf({account, uidl});
    // Read before the cause is set, since any cause but EndInDoubt makes the standing Skip. A new
    // entry has no doubts yet, so the answer is true.
    const bool before = entry.Now() == Standing::Skip;
    entry.cause = cause;
    return !before;
}

// The caller must hold lock_, as the returned reference points into the map.
DoubtfulMessages::Entry& DoubtfulMessages::EntryOf(const Key& key) {
    auto found = entries_.find(key);
    if (found != entries_.end()) return found->second;
    // Room is made before the insertion, so the map never exceeds kMostRemembered and the new
    // entry cannot be the one dropped.
    MakeRoom();
    Entry entry;
    entry.since = next_++;
    return entries_.emplace(key, entry).first->second;
}

void DoubtfulMessages::Forget(int64_t account, const std::string& uidl) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.erase({account, uidl});
}

void DoubtfulMessages::Prune(int64_t account, const std::set<std::string>& listed) {
    std::lock_guard<std::mutex> guard(lock_);
    // The empty string sorts before every UIDL, so this finds the account's first entry.
    auto entry = entries_.lower_bound({account, std::string()});
    while (entry != entries_.end() && entry->first.first == account)
        entry = listed.count(entry->first.second) ? std::next(entry) : entries_.erase(entry);
}

size_t DoubtfulMessages::Size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

void DoubtfulMessages::MakeRoom() {
    if (entries_.size() < kMostRemembered) return;
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
    entries_.erase(oldest);
}
