#pragma once
// A map whose entries also stand in the order they were last touched,
// oldest first, in one of a few lanes: the oldest entry of a lane is found
// at once, and an entry moves to the back of a lane as it is touched, so
// that a bounded table finds what to give up, and what has gone stale,
// without a sweep.
#include <array>
#include <cstddef>
#include <list>
#include <map>
#include <utility>

template <typename Key, typename Value, size_t Lanes = 1>
class RecencyMap {
    using Order = std::list<const Key*>;
    struct Slot {
        Value value{};
        size_t lane = 0;
        typename Order::iterator place;
    };
    using Slots = std::map<Key, Slot>;

public:
    using iterator = typename Slots::iterator;

    size_t size() const { return slots_.size(); }
    iterator begin() { return slots_.begin(); }
    iterator end() { return slots_.end(); }
    iterator find(const Key& key) { return slots_.find(key); }
    iterator lower_bound(const Key& key) { return slots_.lower_bound(key); }
    static Value& ValueOf(iterator entry) { return entry->second.value; }

    // The key's entry, made at the back of the lane when it had none.
    iterator Emplace(const Key& key, size_t lane) {
        auto [entry, made] = slots_.try_emplace(key);
        if (made) {
            entry->second.lane = lane;
            entry->second.place = lanes_[lane].insert(lanes_[lane].end(), &entry->first);
        }
        return entry;
    }
    // Moves the entry to the back of the lane.
    void Touch(iterator entry, size_t lane) {
        Slot& slot = entry->second;
        lanes_[lane].splice(lanes_[lane].end(), lanes_[slot.lane], slot.place);
        slot.lane = lane;
    }
    // The lane's entry touched longest ago; end() when the lane is empty.
    iterator Oldest(size_t lane) { return lanes_[lane].empty() ? slots_.end() : slots_.find(*lanes_[lane].front()); }
    iterator erase(iterator entry) {
        lanes_[entry->second.lane].erase(entry->second.place);
        return slots_.erase(entry);
    }
    void erase(const Key& key) {
        if (auto entry = slots_.find(key); entry != slots_.end()) erase(entry);
    }
    void clear() {
        slots_.clear();
        for (Order& order : lanes_) order.clear();
    }

private:
    Slots slots_;
    std::array<Order, Lanes> lanes_;
};
