#pragma once
// The three small locks of the system and their scoped guards. Always take
// them through a guard, so that an exception or an early return cannot leave
// a lock held.
#include <condition_variable>
#include <mutex>

// A critical section: recursive for the thread that holds it.
class CCriticalSection {
public:
    CCriticalSection() = default;
    virtual ~CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds a CCriticalSection from construction to destruction; Unlock and Lock
// let the owner leave it early and take it again.
class CSingleCrit {
public:
    explicit CSingleCrit(CCriticalSection* section) : section_(section) {
        section_->Lock();
        held_ = true;
    }
    explicit CSingleCrit(CCriticalSection& section) : CSingleCrit(&section) {}
    virtual ~CSingleCrit() {
        if (held_) section_->Unlock();
    }
    CSingleCrit(const CSingleCrit&) = delete;
    CSingleCrit& operator=(const CSingleCrit&) = delete;

    void Unlock() {
        if (!held_) return;
        section_->Unlock();
        held_ = false;
    }
    void Lock() {
        if (held_) return;
        section_->Lock();
        held_ = true;
    }

private:
    CCriticalSection* section_;
    bool held_ = false;
};

// A reader/writer lock that prefers readers: any number of readers share it,
// a writer has it alone. A reader enters whenever no writer holds the lock,
// even while writers wait, so a thread holding a read lock may take it again
// for reading. A steady stream of readers can keep a writer waiting.
// Not recursive for writers and not upgradable: a thread that holds a read
// lock and asks for the write lock of the same object waits for itself.
class CRWLock {
public:
    CRWLock() = default;
    virtual ~CRWLock() = default;
    CRWLock(const CRWLock&) = delete;
    CRWLock& operator=(const CRWLock&) = delete;

    void LockRead();
    void UnlockRead();
    void LockWrite();
    void UnlockWrite();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int readers_ = 0;     // readers inside
    bool writer_ = false; // a writer inside
};

class CSingleReadLock {
public:
    explicit CSingleReadLock(CRWLock* lock) : lock_(lock) { lock_->LockRead(); }
    explicit CSingleReadLock(CRWLock& lock) : CSingleReadLock(&lock) {}
    virtual ~CSingleReadLock() { lock_->UnlockRead(); }
    CSingleReadLock(const CSingleReadLock&) = delete;
    CSingleReadLock& operator=(const CSingleReadLock&) = delete;

private:
    CRWLock* lock_;
};

class CSingleWriteLock {
public:
    explicit CSingleWriteLock(CRWLock* lock) : lock_(lock) { lock_->LockWrite(); }
    explicit CSingleWriteLock(CRWLock& lock) : CSingleWriteLock(&lock) {}
    virtual ~CSingleWriteLock() { lock_->UnlockWrite(); }
    CSingleWriteLock(const CSingleWriteLock&) = delete;
    CSingleWriteLock& operator=(const CSingleWriteLock&) = delete;

private:
    CRWLock* lock_;
};
