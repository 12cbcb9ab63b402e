// The innermost binding of each prefix among a stack of namespace bindings,
// for the faithful mode's parser and writer: a lookup costs the same however
// many bindings are in scope (a stack scanned from the top would let a deep
// document with many declarations cost time in the square of its depth).
#pragma once

#include "ref.h"

// Open addressing over (hash, index + 1) slots, linear probing and deletion
// by backward shift. The bindings themselves stay with the caller, which
// tells a match by index (eq) and undoes each put in reverse order.
class ScopeIndex {
  public:
    ScopeIndex() = default;
    ScopeIndex(const ScopeIndex &) = delete;
    ScopeIndex &operator=(const ScopeIndex &) = delete;
    ~ScopeIndex() { PyMem_Free(slots_); }

    // The index + 1 of the binding stored for the key, or 0.
    template <class Eq>
    size_t get(size_t hash, Eq &&eq) const {
        if (cap_ == 0) return 0;
        for (size_t i = home(hash);; i = (i + 1) & (cap_ - 1)) {
            const Slot &s = slots_[i];
            if (s.value == 0) return 0;
            if (s.hash == hash && eq(s.value - 1)) return s.value;
        }
    }

    // Makes value (index + 1) the key's; returns the value it replaces (0
    // for none), or SIZE_MAX with MemoryError set.
    template <class Eq>
    size_t put(size_t hash, size_t value, Eq &&eq) {
        if ((count_ + 1) * 2 > cap_ && !rehash(cap_ ? cap_ * 2 : 16)) return SIZE_MAX;
        for (size_t i = home(hash);; i = (i + 1) & (cap_ - 1)) {
            Slot &s = slots_[i];
            if (s.value == 0) {
                s = Slot{hash, value};
                count_++;
                return 0;
            }
            if (s.hash == hash && eq(s.value - 1)) {
                size_t old = s.value;
                s.value = value;
                return old;
            }
        }
    }

    // Undoes the put of value for the key: it goes back to old, or out.
    void undo(size_t hash, size_t value, size_t old) {
        if (cap_ == 0) return;
        size_t mask = cap_ - 1, i = home(hash);
        while (slots_[i].value != value) {
            if (slots_[i].value == 0) return;
            i = (i + 1) & mask;
        }
        if (old != 0) {
            slots_[i].value = old;
            return;
        }
        for (size_t j = (i + 1) & mask; slots_[j].value != 0; j = (j + 1) & mask) {
            size_t h = home(slots_[j].hash);
            bool between = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (!between) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = Slot{0, 0};
        count_--;
    }

  private:
    struct Slot {
        size_t hash;
        size_t value;  // index + 1; 0 for an empty slot
    };

    size_t home(size_t hash) const {
        return static_cast<size_t>((hash * UINT64_C(0x9E3779B97F4A7C15)) >> 7) & (cap_ - 1);
    }
    bool rehash(size_t cap) {
        if (cap > PY_SSIZE_T_MAX / sizeof(Slot)) {
            PyErr_NoMemory();
            return false;
        }
        auto *fresh = static_cast<Slot *>(PyMem_Calloc(cap, sizeof(Slot)));
        if (fresh == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        Slot *old = slots_;
        size_t old_cap = cap_;
        slots_ = fresh;
        cap_ = cap;
        for (size_t i = 0; i < old_cap; i++) {
            if (old[i].value == 0) continue;
            size_t j = home(old[i].hash);
            while (slots_[j].value != 0) j = (j + 1) & (cap_ - 1);
            slots_[j] = old[i];
        }
        PyMem_Free(old);
        return true;
    }

    Slot *slots_ = nullptr;
    size_t cap_ = 0;
    size_t count_ = 0;
};
