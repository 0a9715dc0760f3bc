// A hash table keyed by record ids (unsigned 64-bit), open addressing with linear probing over a
// power-of-two slot array at most half full. Made for the conversion's lookups: inserted once,
// then only looked up; it cannot be iterated, so nothing can depend on its slot order.
//
// Ids are arbitrary 64-bit values (not dense, possibly chosen as multiples of a power of two),
// so each key is mixed by the splitmix64 finaliser before it picks its slot.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fluxweave/fault.hpp"

namespace fluxweave::pgm {

template <class Value> class IdTable {
public:
    // Room for `expected` keys without growing.
    explicit IdTable(std::size_t expected)
        : slots_(std::bit_ceil(expected < 8 ? std::size_t{16} : 2 * expected)),
          mask_(slots_.size() - 1) {}

    // A key met again takes the newer value. More distinct keys than `expected` is a fault.
    void insert_or_assign(std::uint64_t key, const Value& value) {
        for (std::size_t i = mix(key) & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (!s.used) {
                check(2 * ++used_ <= slots_.size(), "id table filled beyond its expected size");
                s = Slot{key, value, true};
                return;
            }
            if (s.key == key) {
                s.value = value;
                return;
            }
        }
    }

    // Nullptr when the key was never inserted.
    const Value* find(std::uint64_t key) const {
        for (std::size_t i = mix(key) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.used) {
                return nullptr;
            }
            if (s.key == key) {
                return &s.value;
            }
        }
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        Value value{};
        bool used = false;
    };

    static std::uint64_t mix(std::uint64_t x) {
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }

    std::vector<Slot> slots_; // never more than half used, so every probe ends at a free slot
    std::size_t mask_;
    std::size_t used_ = 0;
};

} // namespace fluxweave::pgm
