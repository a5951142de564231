// Work on many independent items, spread over the processors.
//
// Meant for many small reads of files (an agent's records, a loose ref
// each): the system serves them in parallel, and a thread costs less than
// a few dozen of them. Fewer items than `at_least` per thread run on the
// caller's thread alone. The call returns when every item is done; the
// first exception an item throws stops the others from starting and is
// thrown again here. No thread outlives the call.
#pragma once

#include <cstddef>
#include <functional>

namespace qor::parallel {

// What the work waits on: the processors (one thread each, eight at
// most), or the disk, whose flushes go faster many at once whatever the
// processors (sixteen threads).
enum class Bound { Processors, Disk };

// Calls work(i) for each i below n.
void for_each_index(std::size_t n, const std::function<void(std::size_t)>& work, std::size_t at_least = 32,
                    Bound bound = Bound::Processors);

}  // namespace qor::parallel
