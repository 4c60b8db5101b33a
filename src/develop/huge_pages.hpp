// Decoders allocate their photo-size buffers with plain malloc: LibRaw's sensor and image arrays,
// libjpeg's. Each 4 KB page of a fresh buffer is one fault, and on a virtual machine a fault costs
// far more than clearing the page: a CR2 took a fifth of its CPU time there. glibc's malloc asks
// the kernel for transparent huge pages (2 MB, one fault each) when its `glibc.malloc.hugetlb`
// tunable is set, and tunables are read once, when a program starts. So the programs that develop
// photos start themselves again, once, with it set; their develop workers inherit it.
#pragma once

#include <optional>
#include <string>

namespace trevane::develop {

// The GLIBC_TUNABLES value asking for huge pages on top of `current` (null: unset), or nothing
// when `current` already says what it wants of them.
std::optional<std::string> tunables_with_huge_pages(const char* current);

// Replaces the running program by itself (same arguments, same process) with huge pages asked
// for, unless the environment already asks or refuses them. Returns only when nothing was done
// or the exec failed, and the program then simply goes on with small pages.
void restart_with_huge_pages(char** argv);

}  // namespace trevane::develop
