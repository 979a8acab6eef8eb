#pragma once
// The outbreak-classification SDK's object and stream interfaces. No such
// SDK exists on this system: these are the interfaces a classifier library
// reads a message through, with the SDK's own reference-counting pointer.
#include <cstdint>

namespace ASAPSDK {

// A reference-counted object: the last Release deletes it.
class IObject {
public:
    virtual int AddRef() = 0;  // the new count
    virtual int Release() = 0; // the new count; 0 means the object is gone

protected:
    virtual ~IObject() = default;
};

// A read-only byte stream.
class IStream : public IObject {
public:
    virtual void Seek(int64_t position) = 0; // from the start
    virtual int Size() = 0;                  // -1 when unknown or beyond the int range
    virtual void Read(void* buffer, int count, int* bytesRead) = 0;
};

// Holds one reference while it points at an object.
template <class T>
class RefPtr {
public:
    RefPtr() = default;
    explicit RefPtr(T* object) : object_(object) {
        if (object_) object_->AddRef();
    }
    RefPtr(const RefPtr& other) : RefPtr(other.object_) {}
    RefPtr(RefPtr&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    RefPtr& operator=(RefPtr other) noexcept {
        T* old = object_;
        object_ = other.object_;
        other.object_ = old;
        return *this;
    }
    ~RefPtr() { Reset(); }

    void Reset() {
        if (object_) object_->Release();
        object_ = nullptr;
    }
    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

} // namespace ASAPSDK
