// The .cube file as the looks tools write it, the one format they share with the develop engine's
// reader (develop/lut.hpp): a TITLE line, LUT_3D_SIZE, the 0..1 domain, then size^3 lines of
// "%.6f %.6f %.6f", red index fastest. Written whole through a temporary file, so the LUT folder
// never holds an empty or half-written table.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace trevane::looks {

// Grid size of every table the looks tools write (64^3 = 262,144 entries).
inline constexpr int CUBE = 64;

// The whole file as text. `rgb` holds size^3 interleaved output triples in entry order; values
// are written as they are (callers clip them).
std::string format_cube(std::string_view title, int size, std::span<const double> rgb);

// format_cube written atomically to `out` (parent folders created). Throws
// develop::ImageError with the French write message on failure.
void write_cube(const std::filesystem::path& out, std::string_view title, int size,
                std::span<const double> rgb);

// Appends v as "%.6f" would print it, without going through printf (some 786,000 numbers per
// table).
void append_fixed6(std::string& out, double v);

}  // namespace trevane::looks
