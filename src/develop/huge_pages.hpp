// Decoders allocate their photo-size buffers with plain malloc: LibRaw's sensor and image arrays,
// libjpeg's. Each 4 KB page of a fresh buffer is one fault, and on a virtual machine a fault costs
// far more than clearing the page: a CR2 took a fifth of its CPU time there. glibc's malloc asks
// the kernel for transparent huge pages (2 MB, one fault each) when its `glibc.malloc.hugetlb`
// tunable is set, and tunables are read once, when a program starts. So the programs that develop
// photos and keep running start themselves again, once, with it set; their develop workers
// inherit it. trevane-develop, which develops one photo and exits, spares itself that second start
// (each start loads its libraries: some 5 ms of a race photo's 115) and sets up its heap instead.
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

// glibc's malloc maps each buffer from 128 KB on by itself, but raises that threshold to the size
// of every mapped buffer freed (up to 32 MB): after the first photo-size plane is let go, the next
// ones come from the heap, whose free pieces between live buffers neither fit the larger ones nor
// go back to the system. Held at 4 MiB, the photo-size buffers are mapped and given back when
// freed, while rows, tiles and thumbnails still reuse the heap: a JPEG developed alone peaked at
// 133 MB, 84 MB so, and the preview holding 49 photos at 926 MiB, 711 MiB so, for about a
// millisecond more per slider move. For the preview, which develops one photo at a time; the
// develop workers, which keep their buffers for the next photo, set their own.
void map_photo_buffers();

// For a program that develops one photo and exits: nothing it frees need go back to the system,
// so every buffer, the decoders' and the encoder's own among them, comes from one heap grown once
// up front (address space only, at most half the memory) and marked for huge pages, and what is
// freed stays there for the next buffer. No restart is needed, and the faults of 4 KB pages
// mostly go: a race photo took 2,600 faults and 116 ms of CPU, 700 and 107 ms so, for some 15 MB
// more at its peak. A refusal in GLIBC_TUNABLES is kept; huge pages refused only cost speed.
void take_buffers_from_one_heap();

// In a program set up by take_buffers_from_one_heap: the free pages of the heap go back to the
// system. Called where a large working set has just been let go (the networks' after detection,
// the blur score's, the decoded photo's after the cut): the next buffers seldom fit the pieces it
// leaves between live ones, and would otherwise grow the peak by their whole size. Elsewhere it
// does nothing: the agent's workers and the preview keep their memory for the next photo.
void release_free_pages();

}  // namespace trevane::develop
