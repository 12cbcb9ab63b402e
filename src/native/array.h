// The growable array the native sources keep their runs of items in (walk
// stacks, queues, output bytes), with the one growth rule and the one
// overflow check that every array of theirs follows.
#pragma once

#include "ref.h"

#include <new>
#include <type_traits>

// The first block of an array holds this many bytes' worth of items: the
// largest block the interpreter's small-object allocator serves.
constexpr size_t FIRST_BLOCK = 512;

// Whether need items of size bytes are more than one block may hold: half
// the largest size, so that doubling a capacity below it cannot overflow.
// Sets MemoryError when they are.
inline bool too_many_items(size_t need, size_t size) noexcept {
    if (need <= static_cast<size_t>(PY_SSIZE_T_MAX) / 2 / size) return false;
    PyErr_NoMemory();
    return true;
}

// The capacity an array of cap items of size bytes grows to so that it
// holds need: the first block, then doubling. 0 with MemoryError set where
// too_many_items refuses need.
inline size_t grown_capacity(size_t cap, size_t need, size_t size) noexcept {
    if (too_many_items(need, size)) return 0;
    size_t n = cap != 0 ? cap : (FIRST_BLOCK / size > 0 ? FIRST_BLOCK / size : 1);
    while (n < need) n *= 2;
    return n;
}

// Whether items of type T may move to a new address as their bytes alone,
// with neither their move constructor nor their destructor run: true of
// trivially copyable types, and of a type that says so with a member
// RELOCATABLE, as Ref does (its bytes are the one pointer it owns) and any
// record made only of such members may.
template <class T>
constexpr bool relocatable() {
    if constexpr (requires { T::RELOCATABLE; })
        return T::RELOCATABLE;
    else
        return std::is_trivially_copyable_v<T>;
}

// Items in one block from PyMem_Malloc, which (unlike a list) never starts
// the collector, so that growing one runs no Python code. Items may own
// references (Ref): whatever is left goes, last first, when the array goes.
// Relocatable items grow in place by realloc; others are moved one by one.
// Trivially copyable ones can also be copied in and written in place as
// bytes. Every failure sets MemoryError.
template <class T>
class Array {
    static constexpr bool plain = std::is_trivially_copyable_v<T>;

  public:
    Array() noexcept = default;
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    Array(Array &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          len_(std::exchange(other.len_, 0)),
          cap_(std::exchange(other.cap_, 0)) {}
    // The old items go once this array holds the new ones.
    Array &operator=(Array &&other) noexcept {
        Array old(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        len_ = std::exchange(other.len_, 0);
        cap_ = std::exchange(other.cap_, 0);
        return *this;
    }
    ~Array() {
        if (data_ == nullptr) return;  // moved from, as most are: no call
        clear();
        PyMem_Free(data_);
    }

    // False when the array cannot grow; item is then left as it was.
    bool push(T &&item) {
        if (len_ == cap_) [[unlikely]]
            return grow_and_push(std::move(item));
        new (&data_[len_++]) T(std::move(item));
        return true;
    }
    bool push(const T &item) {
        if (len_ == cap_) [[unlikely]]
            return grow_and_push(T(item));
        new (&data_[len_++]) T(item);
        return true;
    }
    // The last item, moved out.
    T pop() {
        T item = std::move(data_[--len_]);
        data_[len_].~T();
        return item;
    }
    // Drops the items from the last one down: the length is lowered before
    // each goes, so code its release runs sees only the items still held.
    void clear() {
        if constexpr (std::is_trivially_destructible_v<T>) {
            len_ = 0;
        } else {
            while (len_ > 0) data_[--len_].~T();
        }
    }
    void swap(Array &other) noexcept {
        std::swap(data_, other.data_);
        std::swap(len_, other.len_);
        std::swap(cap_, other.cap_);
    }

    T &back() { return data_[len_ - 1]; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }
    T *begin() { return data_; }
    T *end() { return data_ + len_; }
    const T *data() const { return data_; }
    size_t size() const { return len_; }
    size_t capacity() const { return cap_; }
    size_t spare() const { return cap_ - len_; }
    bool empty() const { return len_ == 0; }

    // Plain items only: n more copied in, or the room for n more written
    // in place and then counted with advance().
    bool append(const T *items, size_t n) {
        static_assert(plain);
        if (n == 0) return true;  // items may be null then
        if (!room(n)) return false;
        memcpy(data_ + len_, items, n * sizeof(T));
        len_ += n;
        return true;
    }
    bool room(size_t n) {
        static_assert(plain);
        return spare() >= n || (!too_many_items(n, sizeof(T)) && grow(len_ + n));
    }
    void advance(size_t n) {
        static_assert(plain);
        len_ += n;
    }
    // Drops the first n items, moving the rest to the front.
    void drop_front(size_t n) {
        static_assert(plain);
        memmove(data_, data_ + n, (len_ - n) * sizeof(T));
        len_ -= n;
    }
    // Gives the block back (the array must be empty), as a long run that
    // should not keep its memory does.
    void release_block() {
        PyMem_Free(std::exchange(data_, nullptr));
        cap_ = 0;
    }

  private:
    [[gnu::noinline]] bool grow_and_push(T &&item) {
        if (!grow(len_ + 1)) return false;
        new (&data_[len_++]) T(std::move(item));
        return true;
    }
    [[gnu::noinline]] bool grow(size_t need) {
        size_t cap = grown_capacity(cap_, need, sizeof(T));
        if (cap == 0) return false;
        T *items;
        if constexpr (relocatable<T>()) {
            // A void * detour: the block's items are moved as bytes on purpose.
            void *block = data_;
            items = static_cast<T *>(PyMem_Realloc(block, cap * sizeof(T)));
        } else {
            items = static_cast<T *>(PyMem_Malloc(cap * sizeof(T)));
            if (items != nullptr) {
                for (size_t i = 0; i < len_; i++) {
                    new (&items[i]) T(std::move(data_[i]));
                    data_[i].~T();
                }
                PyMem_Free(data_);
            }
        }
        if (items == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        data_ = items;
        cap_ = cap;
        return true;
    }

    T *data_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};
