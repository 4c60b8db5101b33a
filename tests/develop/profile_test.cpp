/*
 * Checks colour profiles from the .npz file to the finished pixel. A file holds K and a lattice of
 * K x K x K colours, which densify_lattice expands to a table of 64 levels per channel, and
 * apply_color_profile looks pixels up there and blends by strength. Metrics carry data both ways:
 * the sunset flag is read from them and the applied strength is written to them. Other tests cover
 * the cache behind load_colour_profile, the refusal of damaged files, and the folder check on
 * requested paths.
 */
#include "develop/profile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "develop/npz.hpp"
#include "support/fixtures.hpp"
#include "support/npz_writer.hpp"

namespace trevane::develop {
namespace {

namespace fs = std::filesystem;
using testing::npy_bytes;
using testing::npy_floats;
using testing::npy_int64;
using testing::npy_with_header;
using testing::write_npz;

// Builds an image one pixel high, with the colours side by side, so colour n is read back at (n,
// 0).
Image pixels(std::initializer_list<std::array<float, 3>> colours) {
  Image img(static_cast<int>(colours.size()), 1);
  int x = 0;
  for (const auto& c : colours) {
    for (int ch = 0; ch < 3; ++ch) img.at(x, 0, ch) = c[ch];
    ++x;
  }
  return img;
}

TEST(ColourProfile, IdentityLatticeSnapsToTheNearestOf64Levels) {
  testing::TempDir dir;
  const auto file = dir / "identity.npz";
  testing::write_profile(file, 2, testing::identity_lattice(2));
  Metrics m;
  const Image out = apply_color_profile(pixels({{0.5f, 0.0f, 1.0f}}), file, 1.0, m);
  // 0.5 x 63 is 31.5, which rounds up to level 32, so even an identity profile moves the value to
  // 32/63, about 0.508.
  EXPECT_NEAR(out.at(0, 0, 0), 32.0 / 63.0, 1e-6);
  EXPECT_EQ(out.at(0, 0, 1), 0.0f);
  EXPECT_NEAR(out.at(0, 0, 2), 1.0, 1e-6);
  EXPECT_EQ(m.number("color_profile"), 1.0);

  Metrics half;
  const Image blend = apply_color_profile(pixels({{0.5f, 0.2f, 0.9f}}), file, 0.5, half);
  // The result goes half of the way from the input to the table's value. For the other channels
  // 0.2 x 63 = 12.6 picks level 13, and 0.9 x 63 = 56.7 picks level 57.
  EXPECT_NEAR(blend.at(0, 0, 0), 0.5 + (32.0 / 63.0 - 0.5) * 0.5, 1e-6);
  EXPECT_NEAR(blend.at(0, 0, 1), 0.2 + (13.0 / 63.0 - 0.2) * 0.5, 1e-6);
  EXPECT_NEAR(blend.at(0, 0, 2), 0.9 + (57.0 / 63.0 - 0.9) * 0.5, 1e-6);
  EXPECT_EQ(half.number("color_profile"), 0.5);
}

TEST(ColourProfile, DenseTableIsTheTrilinearBlendOfTheLattice) {
  // A lattice with unrelated values at every node: the dense entry must be the weighted sum of
  // the eight nodes around its input colour.
  const int K = 5;
  // 5 x 5 x 5 nodes of three values make 375, and the 9 added are three surplus rows.
  std::vector<float> lattice(K * K * K * 3 + 9);  // extra rows are ignored
  for (std::size_t i = 0; i < lattice.size(); ++i) lattice[i] = std::fmod(i * 0.37f, 1.0f);
  const ColourProfile p = densify_lattice(lattice, K);
  ASSERT_EQ(p.table.size(), 64u * 64 * 64 * 3);
  for (const auto [ir, ig, ib] : {std::array{10, 40, 63}, std::array{0, 0, 0}, {63, 1, 32}}) {
    auto axis = [K](int i, int& lo) {
      const double t = i / 63.0 * (K - 1);
      // The lower node is capped at K - 2 so that its upper neighbour exists. Index 63 gives t =
      // 4, which becomes node 3 with a fraction of 1, while index 40 gives about 2.54, so node 2
      // with a fraction of 0.54.
      lo = std::min(static_cast<int>(t), K - 2);
      return t - lo;
    };
    int r0, g0, b0;
    const double fr = axis(ir, r0), fg = axis(ig, g0), fb = axis(ib, b0);
    for (int c = 0; c < 3; ++c) {
      double expected = 0;
      for (int dz = 0; dz < 2; ++dz)
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) {
            const double w = (dx ? fr : 1 - fr) * (dy ? fg : 1 - fg) * (dz ? fb : 1 - fb);
            // Red varies fastest, then green, then blue, in the lattice as in the dense table.
            // There, entry (10, 40, 63) is row 10 + 40 x 64 + 63 x 4096 = 260618.
            expected += w * lattice[((r0 + dx) + (g0 + dy) * K + (b0 + dz) * K * K) * 3 + c];
          }
      EXPECT_NEAR(p.table[(ir + ig * 64 + ib * 4096) * 3 + c], expected, 2e-6)
          << ir << " " << ig << " " << ib << " channel " << c;
    }
  }
}

TEST(ColourProfile, SunsetsHalveTheStrength) {
  testing::TempDir dir;
  const auto file = dir / "p.npz";
  testing::write_profile(file, 3, testing::identity_lattice(3));
  // The cut-off applies after the halving and includes 0.01: a strength of 0.02 at sunset becomes
  // 0.01 and is skipped, just like a plain 0.01. A skipped profile writes no metric.
  struct Case {
    double strength;
    bool sunset;
    std::optional<double> written;
  } cases[] = {{1.0, true, 0.5},
               {1.0, false, 1.0},
               {0.02, true, std::nullopt},
               {0.01, false, std::nullopt},
               {0.6, true, 0.3}};
  for (const auto& c : cases) {
    Metrics m;
    // The flag must be in the metrics before the profile is applied, because that is where
    // apply_color_profile finds it.
    if (c.sunset) m.set("tone_sunset", true);
    // The identity profile would turn 0.5 into 32/63, so an output of exactly 0.5 shows that the
    // profile was not applied at all.
    const Image in = pixels({{0.5f, 0.5f, 0.5f}});
    const Image out = apply_color_profile(in.clone(), file, c.strength, m);
    EXPECT_EQ(m.contains("color_profile"), c.written.has_value()) << c.strength;
    if (c.written) {
      EXPECT_EQ(m.number("color_profile"), *c.written);
    } else {
      EXPECT_EQ(out.at(0, 0, 0), 0.5f);  // untouched
    }
  }
}

TEST(ColourProfile, MissingFileLeavesThePhotoAlone) {
  Metrics m;
  const Image out = apply_color_profile(pixels({{0.3f, 0.4f, 0.5f}}), "/nonexistent/p.npz", 1, m);
  EXPECT_EQ(out.at(0, 0, 1), 0.4f);
  EXPECT_TRUE(m.empty());
  // An absent file gives a null pointer and no exception, unlike a file that exists but cannot be
  // used.
  EXPECT_EQ(load_colour_profile("/nonexistent/p.npz"), nullptr);
}

TEST(ColourProfile, RewrittenFileIsReadAgain) {
  testing::TempDir dir;
  const auto file = dir / "p.npz";
  testing::write_profile(file, 2, testing::identity_lattice(2));
  const auto first = load_colour_profile(file);
  // This compares pointers, not contents: the second load must return the same object.
  EXPECT_EQ(load_colour_profile(file), first);  // cached
  std::vector<float> inverted = testing::identity_lattice(2);
  for (float& v : inverted) v = 1.0f - v;
  testing::write_profile(file, 2, inverted);
  // Both writes may fall in the same tick of the file clock, and both lattices have the same
  // number of rows. Moving the time on by two seconds makes the new version distinguishable.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
  Metrics m;
  const Image out = apply_color_profile(pixels({{0.0f, 1.0f, 0.0f}}), file, 1.0, m);
  EXPECT_NEAR(out.at(0, 0, 0), 1.0, 1e-6);
  EXPECT_NEAR(out.at(0, 0, 1), 0.0, 1e-6);
}

TEST(ColourProfile, ConcurrentLoadsAgree) {
  testing::TempDir dir;
  const auto file = dir / "p.npz";
  testing::write_profile(file, 9, testing::identity_lattice(9), true);
  // The slots exist before the threads start and each thread writes only its own, so no lock is
  // needed. They are read after the joins.
  std::vector<std::shared_ptr<const ColourProfile>> got(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] { got[t] = load_colour_profile(file); });
  for (auto& t : threads) t.join();
  for (const auto& p : got) {
    ASSERT_NE(p, nullptr);
    // Contents are compared, not pointers, so threads that load at the same moment may each end up
    // with their own copy.
    EXPECT_EQ(p->table, got[0]->table);
  }
}

TEST(ColourProfile, ColumnMajorAndDoubleLatticesReadLikeTheUsualOne) {
  testing::TempDir dir;
  const int K = 3;
  const auto rows = testing::identity_lattice(K);
  const std::size_t n = rows.size() / 3;
  std::vector<std::uint8_t> fortran(rows.size() * 8);
  for (std::size_t r = 0; r < n; ++r)
    for (int c = 0; c < 3; ++c) {
      const double v = 1.0 - rows[r * 3 + c];
      // Column-major order stores the n reds, then the greens, then the blues. With n = 27, the
      // green of row 2 lies at (27 + 2) x 8 = byte 232. The copy keeps the host's byte order, so
      // "<f8" assumes a little-endian machine.
      std::memcpy(fortran.data() + (c * n + r) * 8, &v, 8);
    }
  write_npz(dir / "f.npz",
            {{"K.npy", npy_int64(K)}, {"lattice.npy", npy_bytes("<f8", {n, 3}, fortran, true)}});
  Metrics m;
  const Image out = apply_color_profile(pixels({{0.0f, 1.0f, 0.5f}}), dir / "f.npz", 1.0, m);
  EXPECT_NEAR(out.at(0, 0, 0), 1.0, 1e-6);
  EXPECT_NEAR(out.at(0, 0, 1), 0.0, 1e-6);
  // 0.5 snaps to level 32 before the inverted lattice is applied, hence 1 - 32/63.
  EXPECT_NEAR(out.at(0, 0, 2), 1.0 - 32.0 / 63.0, 1e-6);
}

// Every way a profile file can be unusable: a French error naming the file, never a crash, and
// nothing cached (the second load fails the same way).
TEST(ColourProfile, UnusableFilesAreRefusedWithAReason) {
  testing::TempDir dir;
  const auto good_lattice = npy_floats({8, 3}, testing::identity_lattice(2));
  // The length is right for 8 rows of three 4-byte values, which leaves the byte order as the only
  // reason to refuse the file.
  std::vector<std::uint8_t> be_data(24 * 4, 0);
  auto with = [&](std::vector<testing::NpzMember> members) {
    // Members are captured by value because the returned function runs later, in the loop, when
    // the argument is gone.
    return [members](const fs::path& p) { write_npz(p, members); };
  };
  auto raw = [](std::string bytes) {
    return [bytes](const fs::path& p) { std::ofstream(p, std::ios::binary) << bytes; };
  };
  std::vector<float> nan_rows = testing::identity_lattice(2);
  // Index 5 is the third value of row 1: one bad number is enough to refuse the lattice.
  nan_rows[5] = std::nanf("");
  // Most cases spoil one thing in an otherwise plausible file. K = 3 needs 27 rows but gets 8, and
  // short_data supplies 80 of the 96 bytes its shape asks for. The huge shape claims 2^40 rows,
  // about 13 TB of floats, with 96 bytes behind it, so it has to be refused on its declared size.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
    const char* reason;
  } cases[] = {
      {"text", raw("pas une archive"), "archive .npz invalide"},
      {"empty", raw(""), "archive .npz invalide"},
      {"no_lattice", with({{"K.npy", npy_int64(2)}}), "« lattice » absent"},
      {"no_k", with({{"lattice.npy", good_lattice}}), "« K » absent"},
      {"wrong_shape",
       with({{"K.npy", npy_int64(2)}, {"lattice.npy", npy_floats({6, 4}, std::vector<float>(24))}}),
       "(N, 3) attendu"},
      {"flat_shape",
       with({{"K.npy", npy_int64(2)}, {"lattice.npy", npy_floats({24}, std::vector<float>(24))}}),
       "forme (24,)"},
      {"too_few_rows", with({{"K.npy", npy_int64(3)}, {"lattice.npy", good_lattice}}),
       "27 attendues"},
      {"huge_shape",
       with({{"K.npy", npy_int64(2)},
             {"lattice.npy", npy_bytes("<f4", {1ull << 40, 3}, std::vector<std::uint8_t>(96))}}),
       "trop grande"},
      {"huge_k", with({{"K.npy", npy_int64(1'000'000)}, {"lattice.npy", good_lattice}}),
       "K = 1000000"},
      {"k_one", with({{"K.npy", npy_int64(1)}, {"lattice.npy", good_lattice}}), "K = 1"},
      {"big_endian",
       with({{"K.npy", npy_int64(2)}, {"lattice.npy", npy_bytes(">f4", {8, 3}, be_data)}}),
       "big-endian"},
      {"object_dtype",
       with({{"K.npy", npy_int64(2)},
             {"lattice.npy", npy_bytes("|O", {8, 3}, std::vector<std::uint8_t>(192))}}),
       "« |O » non pris en charge"},
      {"structured_dtype",
       with({{"K.npy", npy_int64(2)},
             {"lattice.npy",
              npy_with_header("{'descr': [('r', '<f4')], 'fortran_order': False, 'shape': (8,), }",
                              std::vector<std::uint8_t>(32))}}),
       "type structuré"},
      {"integer_lattice",
       with({{"K.npy", npy_int64(2)},
             {"lattice.npy", npy_bytes("<i4", {8, 3}, std::vector<std::uint8_t>(96))}}),
       "nombres à virgule"},
      {"short_data",
       with({{"K.npy", npy_int64(2)},
             {"lattice.npy", npy_bytes("<f4", {8, 3}, std::vector<std::uint8_t>(80))}}),
       "tronqué"},
      {"bad_header",
       with({{"K.npy", npy_int64(2)},
             {"lattice.npy", npy_with_header("{'descr': '<f4', 'shape': (8, 3)", {})}}),
       "en-tête .npy"},
      {"not_npy", with({{"K.npy", npy_int64(2)}, {"lattice.npy", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}),
       "pas un tableau .npy"},
      {"non_finite", with({{"K.npy", npy_int64(2)}, {"lattice.npy", npy_floats({8, 3}, nan_rows)}}),
       "non finies"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / (std::string(c.name) + ".npz");
    c.write(file);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Only ProfileError is caught, so another exception type would fail the test too.
      try {
        load_colour_profile(file);
        ADD_FAILURE() << c.name << " accepted";
      } catch (const ProfileError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Profil de couleur inutilisable : " + file.filename().string()),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find(c.reason), std::string::npos) << c.name << ": " << what;
      }
    }
  }
}

TEST(ColourProfile, TruncatedOrCorruptedArchivesAreRefused) {
  testing::TempDir dir;
  const auto good = dir / "good.npz";
  testing::write_profile(good, 5, testing::identity_lattice(5));
  std::ifstream in(good, std::ios::binary);
  // The extra parentheses around the first iterator stop the line from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Cut anywhere: inside the data, inside the central directory, just before its end.
  for (const std::size_t keep : {bytes.size() / 3, bytes.size() - 30, bytes.size() - 1}) {
    const auto cut = dir / ("cut" + std::to_string(keep) + ".npz");
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, keep);
    EXPECT_THROW(load_colour_profile(cut), ProfileError) << keep;
  }
  // A flipped byte in the stored lattice: the checksum no longer matches.
  std::string flipped = bytes;
  // Each .npy member starts with a marker containing "NUMPY", so the second match is the lattice,
  // provided K is written first. The 300 bytes added below skip its text header and land among the
  // 125 rows of values.
  const std::size_t lattice_at = bytes.find("NUMPY", bytes.find("NUMPY") + 1);
  ASSERT_NE(lattice_at, std::string::npos);
  // XOR with a non-zero value is sure to change the byte, and the file keeps its length, so only
  // the contents are wrong.
  flipped[lattice_at + 300] ^= 0x55;
  std::ofstream(dir / "flipped.npz", std::ios::binary) << flipped;
  try {
    load_colour_profile(dir / "flipped.npz");
    ADD_FAILURE() << "corruption accepted";
  } catch (const ProfileError& e) {
    EXPECT_NE(std::string(e.what()).find("corrompue"), std::string::npos) << e.what();
  }
}

TEST(ColourProfilePath, OnlyFilesInsideTheProfilesFolderAreKept) {
  testing::TempDir home;
  const fs::path profiles = home / ".kovira-trevane" / "profiles";
  fs::create_directories(profiles);
  fs::create_directories(home / "elsewhere");
  std::ofstream(profiles / "maison.npz") << "x";
  std::ofstream(home / "elsewhere" / "autre.npz") << "x";
  fs::create_symlink(home / "elsewhere" / "autre.npz", profiles / "lien.npz");
  fs::create_symlink(profiles / "maison.npz", home / "elsewhere" / "vers-maison.npz");
  // The expected path is canonical because the temporary folder may itself be reached through a
  // link.
  const fs::path inside = fs::canonical(profiles / "maison.npz");
  // What counts is where a path ends up after links and ".." are resolved, not how it is spelled.
  // A link outside the folder that leads in is accepted and one inside that leads out is not. The
  // folder itself, an absent file and an empty path give nullopt, and "~" stands for the home
  // passed as the third argument.
  struct Case {
    fs::path requested;
    std::optional<fs::path> expected;
  } cases[] = {
      {profiles / "maison.npz", inside},
      {"~/.kovira-trevane/profiles/maison.npz", inside},
      {profiles / ".." / "profiles" / "maison.npz", inside},
      {home / "elsewhere" / "vers-maison.npz", inside},  // a link that resolves inside
      {home / "elsewhere" / "autre.npz", std::nullopt},
      {profiles / "lien.npz", std::nullopt},  // a link inside that leads out
      {profiles / ".." / "profiles-x.npz", std::nullopt},
      {profiles / "absent.npz", std::nullopt},
      {profiles, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_color_profile(c.requested, profiles, home.path()), c.expected) << c.requested;
}

}  // namespace
}  // namespace trevane::develop
