// The memory a develop worker may take. One photo can be a bomb (a tiny file declaring a huge
// picture, a decoder that loops on allocation): with a budget per worker it costs that photo,
// not the photographer's machine nor the other worker's photo. The budget is RLIMIT_DATA, the
// heap and private writable mappings, which is what photo buffers use: RLIMIT_AS would also count
// the address space each thread reserves (a stack and a malloc arena, about 70 MB a thread, 3 GB
// on a 15-core machine for a photo that touches 0.5 GB), and a thread pool refused one of its
// threads waits for it for ever. A worker past its budget ends with OUT_OF_MEMORY_EXIT; the agent
// then tries the photo once more in a fresh worker, and a second time is the photo's failure.
#pragma once

#include <cstdint>
#include <string>

namespace trevane::agent {

inline constexpr int OUT_OF_MEMORY_EXIT = 86;

// A third of the machine's memory, at least 2 GiB and at most 8 GiB: a 24-megapixel photo
// develops in under 1 GiB, and two workers stay well clear of the desktop's own needs.
std::uint64_t worker_memory_budget();

// In the worker, before its first photo: the budget set, and a failed allocation anywhere (a
// pixel thread included, where it would end in std::terminate) made an exit with
// OUT_OF_MEMORY_EXIT. Sanitizer builds keep no budget: their shadow memory and quarantine are
// counted too and have nothing to do with the photo.
void limit_worker_memory();
// False in sanitizer builds, which keep none.
bool workers_have_memory_budget();

// What the photo's row says after its second try ran out of memory (French, for the review).
std::string out_of_memory_text();

}  // namespace trevane::agent
