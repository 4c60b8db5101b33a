// Colour profiles (.npz archives of .npy arrays) come from outside the system. An input that
// starts like a .npy file goes to the array parser alone (NpyError is its answer); anything else
// is a whole profile file, opened by path as the develop engine opens it (ProfileError).
#include <cstdint>
#include <cstring>
#include <span>

#include "develop/npz.hpp"
#include "develop/profile.hpp"
#include "harness.hpp"

using namespace trevane::develop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (size >= 6 && std::memcmp(data, "\x93NUMPY", 6) == 0) {
    try {
      const NpyArray array = parse_npy(bytes);
      if (array.data.size() != array.count() * static_cast<std::uint64_t>(array.item_size))
        __builtin_trap();
      for (std::uint64_t i = 0; i < array.count() && i < 64; ++i) array.at(i);
    } catch (const NpyError&) {
    }
    return 0;
  }
  static trevane::fuzz::ScratchFile scratch("profile.npz");
  const auto& path = scratch.write(bytes);
  try {
    const ColourProfile profile = read_colour_profile(path);
    if (profile.table.size() !=
        static_cast<std::size_t>(PROFILE_GRID) * PROFILE_GRID * PROFILE_GRID * 3)
      __builtin_trap();
  } catch (const ProfileError&) {
  }
  return 0;
}
