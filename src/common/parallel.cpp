/*
 * Hands out indexes from one shared atomic counter to the caller's thread and its helpers, so a
 * slow item holds up only the thread that has it.
 */
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qor::parallel {

void for_each_index(std::size_t n, const std::function<void(std::size_t)>& work, std::size_t at_least, Bound bound) {
    std::size_t threads =
        bound == Bound::Disk ? 16 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    // With 100 items and at_least 32 this gives at most 3 threads; below 32 items it gives 0, and
    // the caller's thread still runs them all.
    threads = std::min(threads, n / std::max<std::size_t>(at_least, 1));
    std::atomic<std::size_t> next{0};
    std::mutex failed_mutex;
    std::exception_ptr failed;
    auto worker = [&] {
        try {
            for (std::size_t i = next++; i < n; i = next++) work(i);
        } catch (...) {
            std::lock_guard lock(failed_mutex);
            if (!failed) failed = std::current_exception();
            // With the counter at n, each loop ends at its next fetch.
            next = n;
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // no thread to be had: the ones there do the work
        }
    }
    worker();
    for (auto& helper : helpers) helper.join();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace qor::parallel
