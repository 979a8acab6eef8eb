#pragma once
// ByteBuffer: a growable run of bytes that is filled at the back and
// consumed from the front, as socket receive and send buffers are. Growing
// never throws: a request that cannot get memory answers false and leaves
// the buffer as it was, so the socket can close with its "no buffer" error.
// Consuming only moves the start; the bytes are moved to the front when
// room is needed, so taking a large buffer apart piece by piece stays cheap.
#include <cstddef>
#include <memory>

class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // The bytes held; Data() may be null while nothing ever was.
    const char* Data() const { return storage_.get() + begin_; }
    char* Data() { return storage_.get() + begin_; }
    size_t Size() const { return end_ - begin_; }
    bool Empty() const { return end_ == begin_; }

    // Room for `total` bytes (those held included) without another
    // allocation; grows to exactly that when it must. False when memory is
    // short.
    bool Reserve(size_t total);
    // Adds the bytes at the back (they may lie in this buffer); false when
    // memory is short.
    bool Append(const void* bytes, size_t count);
    // Drops `count` bytes from the front (all, when fewer are held).
    void Consume(size_t count);
    void Clear() { begin_ = end_ = 0; }

    // Filling in place: read into the room behind the bytes (Reserve
    // first), then Commit what was written there.
    char* Tail() { return storage_.get() + end_; }
    size_t TailRoom() const { return capacity_ - end_; }
    // Adds `count` bytes written at Tail(), at most TailRoom().
    void Commit(size_t count);

private:
    // Makes TailRoom() at least `count`, moving or growing (to at least
    // `total`, the bytes held and the count together).
    bool MakeRoom(size_t count, size_t total);

    std::unique_ptr<char[]> storage_;
    size_t capacity_ = 0;
    size_t begin_ = 0; // first byte held
    size_t end_ = 0;   // one past the last byte held
};
