// The per-object borrow flag of the Python classes. Free of Python so that it can be tested on
// its own.
#pragma once

#include <atomic>
#include <cstdint>

namespace fluxweave::python {

// 0 free, all ones borrowed exclusively, anything else the number of shared borrows.
class BorrowFlag {
public:
    static constexpr std::uint64_t exclusive = ~std::uint64_t{0};

    bool try_shared() noexcept {
        std::uint64_t cur = flag_.load(std::memory_order_relaxed);
        do {
            if (cur == exclusive) {
                return false;
            }
        } while (!flag_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed));
        return true;
    }
    void release_shared() noexcept { flag_.fetch_sub(1, std::memory_order_release); }
    bool try_exclusive() noexcept {
        std::uint64_t expected = 0;
        return flag_.compare_exchange_strong(expected, exclusive, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    void release_exclusive() noexcept { flag_.store(0, std::memory_order_release); }
    // Whether any borrow is held.
    bool held() const noexcept { return flag_.load(std::memory_order_relaxed) != 0; }

private:
    std::atomic<std::uint64_t> flag_{0};
};

} // namespace fluxweave::python
