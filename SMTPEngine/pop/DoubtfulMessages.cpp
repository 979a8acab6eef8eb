#include "SMTPEngine/pop/DoubtfulMessages.h"

#include <algorithm>

DoubtfulMessages& DoubtfulMessages::Process() {
    static DoubtfulMessages doubts;
    return doubts;
}

DoubtfulMessages::Standing DoubtfulMessages::Of(int64_t account, const std::string& uidl) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find({account, uidl});
    return found == entries_.end() ? Standing::Clear : found->second.Now();
}

DoubtfulMessages::Standing DoubtfulMessages::Doubted(int64_t account, const std::string& uidl) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find({account, uidl});
    if (found == entries_.end()) {
        MakeRoom();
        found = entries_.emplace(Key{account, uidl}, Entry{0, next_++}).first;
    }
    Entry& entry = found->second;
    entry.doubts = std::min(entry.doubts + 1, kDoubtsToSkip);
    return entry.Now();
}

void DoubtfulMessages::Forget(int64_t account, const std::string& uidl) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.erase({account, uidl});
}

void DoubtfulMessages::Prune(int64_t account, const std::set<std::string>& listed) {
    std::lock_guard<std::mutex> guard(lock_);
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
