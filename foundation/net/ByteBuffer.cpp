/*
 * Keeps the held bytes between begin_ and end_ in one allocation of capacity_ bytes. Append and
 * Reserve both get their space from MakeRoom, which slides the bytes over the consumed front if
 * that suffices and allocates otherwise. Either way the bytes may move, so pointers from Data() or
 * Tail() do not outlast a call that has to make room.
 */
#include "foundation/net/ByteBuffer.h"

#include <cstring>
#include <functional>
#include <new>
#include <utility>

// The source is left with zero offsets as well as no storage, so it is an empty buffer ready for
// use.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        storage_ = std::move(other.storage_);
        capacity_ = std::exchange(other.capacity_, 0);
        begin_ = std::exchange(other.begin_, 0);
        end_ = std::exchange(other.end_, 0);
    }
    return *this;
}

bool ByteBuffer::Reserve(size_t total) {
    if (total <= Size()) return true;
    return MakeRoom(total - Size(), total);
}

bool ByteBuffer::Append(const void* bytes, size_t count) {
    if (count == 0) return true;
    const size_t held = Size();
    if (count > size_t(-1) - held) return false;
    const char* from = static_cast<const char*>(bytes);
    // Bytes of this buffer itself are found again by their place after a move.
    const std::less<const char*> before;
    const bool own = held && !before(from, Data()) && before(from, Data() + held);
    const size_t ownAt = own ? size_t(from - Data()) : 0;
    if (TailRoom() < count) {
        // Doubling keeps many small appends from copying the bytes each time.
        size_t total = held + count;
        // With a capacity of 100, 90 held and 20 to add, 110 are needed and 200 are asked for.
        if (capacity_ <= size_t(-1) / 2 && capacity_ * 2 > total) total = capacity_ * 2;
        if (!MakeRoom(count, total)) return false;
    }
    if (own) from = Data() + ownAt;
    std::memcpy(Tail(), from, count);
    end_ += count;
    return true;
}

void ByteBuffer::Consume(size_t count) {
    if (count >= Size()) {
        Clear();
        return;
    }
    begin_ += count;
}

void ByteBuffer::Commit(size_t count) { end_ += count < TailRoom() ? count : TailRoom(); }

bool ByteBuffer::MakeRoom(size_t count, size_t total) {
    if (TailRoom() >= count) return true;
    const size_t held = Size();
    // A capacity of 100 with bytes 40 to 89 held has a tail of 10 but 50 free in all, so 30 more
    // fit after a move to the front.
    if (capacity_ - held >= count) {
        // Enough room once the consumed front is reused.
        std::memmove(storage_.get(), Data(), held);
    } else {
        if (total < held + count) total = held + count;
        std::unique_ptr<char[]> grown(new (std::nothrow) char[total]);
        if (!grown) return false;
        if (held) std::memcpy(grown.get(), Data(), held);
        storage_ = std::move(grown);
        capacity_ = total;
    }
    begin_ = 0;
    end_ = held;
    return true;
}
