#pragma once
// The one list import the program runs at a time: the list import page
// enters the gate before it imports and leaves it when the import ends,
// however it ends; a second import that finds the gate taken only shows its
// page.
#include <atomic>
#include <functional>

class CListImportGate {
public:
    // Takes the gate in one atomic step; false when an import runs.
    bool TryEnter() {
        bool expected = false;
        return running_.compare_exchange_strong(expected, true);
    }
    void Leave() { running_.store(false); }
    bool Running() const { return running_.load(); }

    // Run by the importing request once it holds the gate, before it reads
    // the file: tests hold an import there, or end it with an exception.
    std::function<void()> whileRunning;

private:
    std::atomic<bool> running_{false};
};

// Holds the gate for one import and leaves it on every way out.
class CListImportTurn {
public:
    explicit CListImportTurn(CListImportGate& gate) : gate_(gate), held_(gate.TryEnter()) {}
    ~CListImportTurn() {
        if (held_) gate_.Leave();
    }
    CListImportTurn(const CListImportTurn&) = delete;
    CListImportTurn& operator=(const CListImportTurn&) = delete;
    bool Held() const { return held_; }

private:
    CListImportGate& gate_;
    bool held_;
};
