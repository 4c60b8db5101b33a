#include "shell/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "support/fixtures.hpp"

namespace trevane::shell {
namespace {

using testing::TempDir;

// Opening an ofstream does not create folders, so the parents are made first; tests can write
// below an application folder that does not exist yet. The temporary stream closes at the end of
// its statement, so the content is on disk on return.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, since the iterator then starts at its
// end.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists direct children, folders included, without descending. The set makes comparisons
// independent of directory order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Changes one environment variable for the length of a scope; a null value unsets it. The
// environment belongs to the whole process, so without the restore a change would leak into later
// tests.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change because setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  // Empty means the variable was not set at all, which is restored differently from one set to an
  // empty string.
  std::optional<std::string> old_;
};

// A home, an application folder inside it and a program folder, all under one temp folder.
struct LocationsTest : ::testing::Test {
  // Members initialise in declaration order: both folders are built from tmp, and both Locations
  // from those folders.
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path code = tmp / "code";
  Locations dev = Locations::from(home, std::nullopt, code, false);
  Locations bundle = Locations::from(home, std::nullopt, code, true);
  // The Locations above are computed before these folders exist, so building them needs nothing on
  // disk.
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(code);
  }
};

TEST(LocationsFrom, AppDirComesFromTrevaneHomeUnlessEmpty) {
  struct Case {
    std::optional<std::string_view> env;
    fs::path app_dir;
  } cases[] = {
      {std::nullopt, "/h/.kovira-trevane"},
      {"", "/h/.kovira-trevane"},
      {"/data/trevane", "/data/trevane"},
      {"relative/dir", "relative/dir"},  // used as given
  };
  for (const Case& c : cases) {
    const Locations loc = Locations::from("/h", c.env, "/code", true);
    EXPECT_EQ(loc.app_dir, c.app_dir) << (c.env ? std::string(*c.env) : "<unset>");
  }
  const Locations loc = Locations::from("/h", std::nullopt, "/code", true);
  EXPECT_EQ(loc.luts_dir, "/h/.kovira-trevane/luts");
  EXPECT_EQ(loc.profiles_dir, "/h/.kovira-trevane/profiles");
  EXPECT_EQ(loc.sessions_dir, "/h/.kovira-trevane/sessions");
  EXPECT_EQ(loc.settings_path, "/h/.kovira-trevane/settings.json");
  EXPECT_EQ(loc.state_path, "/h/.kovira-trevane/app_state.json");
  EXPECT_EQ(loc.hald_path, "/h/.kovira-trevane/hald_identity.png");
}

TEST(LocationsDetect, ReadsTheEnvironmentAndRunsTestsInDeveloperMode) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().c_str());
  ScopedEnv empty("TREVANE_HOME", "");
  const Locations loc = Locations::detect(Config::from_environment());
  EXPECT_EQ(loc.app_dir, tmp.path() / ".kovira-trevane");
  // The test program lives in the build tree, so the base folder is the checkout.
  EXPECT_FALSE(loc.is_bundle);
  EXPECT_TRUE(fs::exists(loc.base_dir / "src" / "shell" / "config.hpp")) << loc.base_dir;

  ScopedEnv set("TREVANE_HOME", (tmp.path() / "other").c_str());
  EXPECT_EQ(Locations::detect(Config::from_environment()).app_dir, tmp.path() / "other");
}

TEST(DeveloperExecutable, OnlyInsideTheCheckoutOrItsBuildTree) {
  TempDir tmp;
  const fs::path src = tmp / "src", out = tmp / "out";
  fs::create_directories(src / "build" / "tests");
  fs::create_directories(tmp / "src-copy");
  fs::create_directories(out / "bin");
  // The alias case runs through this link, so the executable's path must be resolved before it is
  // compared with the source folder.
  fs::create_directory_symlink(src, tmp / "alias");
  struct Case {
    fs::path exe;
    fs::path source;
    bool developer;
  } cases[] = {
      {src / "build" / "tests" / "shell_tests", src, true},
      {out / "bin" / "trevane", src, true},  // out-of-tree build folder
      {tmp / "alias" / "build" / "trevane", src, true},
      {tmp / "src-copy" / "trevane", src, false},  // shares a prefix, not a folder
      {"/usr/bin/kovira-trevane", src, false},
      {src / "build" / "trevane", "", false},
      {"", src, false},
  };
  for (const Case& c : cases) {
    // An empty source goes with an empty build folder, which must match nothing instead of acting
    // as a prefix of every path.
    EXPECT_EQ(is_developer_executable(c.exe, c.source, c.source.empty() ? "" : out), c.developer)
        << c.exe << " with source " << c.source;
  }
}

TEST_F(LocationsTest, SessionKeyIgnoresSpellingButNotCase) {
  fs::create_directories(home / "x");
  fs::create_directory_symlink(home / "x", tmp / "link");
  // The tilde stands for the home given to Locations, here the temp one, so this is the key of
  // home / "x".
  const std::string key = dev.session_key("~/x");
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A trailing slash, a link to the folder, dot segments, and a link with a slash must all reach
  // one session; otherwise the same folder would get several databases.
  for (const fs::path& spelling : {fs::path((home / "x").string() + "/"), tmp / "link",
                                   home / "." / "x" / ".." / "x", tmp / "link" / ""}) {
    EXPECT_EQ(dev.session_key(spelling), key) << spelling;
  }
  EXPECT_NE(dev.session_key("~/X"), key);
  EXPECT_EQ(dev.session_dir("~/x"), dev.sessions_dir / key);
}

// The key is the first 16 of the 40 hex digits of a SHA-1, taken over the resolved path: "/" gives
// 42099b4af021e53f. Fixed values matter because a changed key would point an existing folder at a
// new session directory.
TEST(SessionKey, IsTheShortSha1OfTheResolvedText) {
  EXPECT_EQ(session_key("/", "/h"), "42099b4af021e53f");
  // Nothing of it exists: kept as written, ".." still climbs.
  EXPECT_EQ(resolve_watch_path("/nonexistent-kt/Été 2024/../course", "/h"),
            "/nonexistent-kt/course");
  EXPECT_EQ(session_key("/nonexistent-kt/Été 2024/../course", "/h"), "f9040096f8eb3805");
  EXPECT_EQ(session_key("/nonexistent-kt/Été 2024", "/h"), "f5997a14b4fe3b7b");
}

TEST_F(LocationsTest, ResolvesLinksInsideThePartThatExists) {
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink("real", tmp / "rel-link");  // relative target
  // The link's target "real" is read from the folder holding the link, not from the working
  // directory. The missing tail is appended unchanged. The expected side is canonical because the
  // temp folder may itself lie behind a link.
  EXPECT_EQ(resolve_watch_path(tmp / "rel-link" / "new" / "deeper", home),
            (fs::canonical(tmp / "real") / "new" / "deeper").string());
  // A link cycle ends the resolution instead of looping.
  fs::create_symlink(tmp / "loop-b", tmp / "loop-a");
  fs::create_symlink(tmp / "loop-a", tmp / "loop-b");
  // Which text a cycle gives is left open; the call must return, without throwing, something not
  // empty.
  EXPECT_FALSE(resolve_watch_path(tmp / "loop-a" / "x", home).empty());
}

// Asking for the path has no side effect by default. With true, the session folder is created, but
// neither the database file nor the watched folder.
TEST_F(LocationsTest, SessionDbCreatesOnlyWhenAsked) {
  const fs::path missing = home / "not-there";
  const fs::path db = dev.session_db(missing);
  EXPECT_EQ(db, dev.sessions_dir / dev.session_key(missing) / "_trevane.db");
  EXPECT_FALSE(fs::exists(dev.app_dir));

  EXPECT_EQ(dev.session_db(missing, true), db);
  EXPECT_TRUE(fs::is_directory(db.parent_path()));
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(missing));
}

// The second call must accept folders that already exist. Profiles and sessions are not created
// here.
TEST_F(LocationsTest, EnsureDirsCreatesAppAndLutsOnly) {
  dev.ensure_dirs();
  dev.ensure_dirs();
  EXPECT_TRUE(fs::is_directory(dev.luts_dir));
  EXPECT_EQ(names_in(dev.app_dir), std::set<std::string>{"luts"});
}

TEST_F(LocationsTest, MigrationCopiesSettingsWithModeAndTimes) {
  write_file(code / "settings.json", R"({"exposure": 1})");
  ::chmod((code / "settings.json").c_str(), 0640);
  // A date 30 days back makes a copy stamped with the current time stand out. It is set after the
  // write, which would itself update the time.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  fs::last_write_time(code / "settings.json", when);

  dev.migrate_legacy();
  EXPECT_EQ(read_file(dev.settings_path), R"({"exposure": 1})");
  struct stat st {};
  ASSERT_EQ(::stat(dev.settings_path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(fs::last_write_time(dev.settings_path), when);
  EXPECT_TRUE(fs::exists(code / "settings.json"));
}

TEST_F(LocationsTest, MigrationNeverOverwritesAndTakesOnlyLowerCaseCube) {
  write_file(dev.settings_path, "mine");
  // Makes the existing settings older than the legacy file, so a copy decided by age would
  // overwrite them.
  fs::last_write_time(dev.settings_path, fs::file_time_type::clock::now() - std::chrono::hours(48));
  write_file(code / "settings.json", "newer legacy");  // newer, still not copied
  write_file(dev.luts_dir / "kept.cube", "user's own");
  write_file(code / "kept.cube", "legacy");
  write_file(code / "warm.cube", "warm");
  write_file(code / "LOUD.CUBE", "x");
  write_file(code / "mixed.Cube", "x");
  write_file(code / "notes.cube.txt", "x");
  // The name matches but it is a folder, so it must not be copied.
  fs::create_directories(code / "folder.cube");

  dev.migrate_legacy();
  dev.migrate_legacy();  // runs at every start

  EXPECT_EQ(read_file(dev.settings_path), "mine");
  EXPECT_EQ(read_file(dev.luts_dir / "kept.cube"), "user's own");
  EXPECT_EQ(read_file(dev.luts_dir / "warm.cube"), "warm");
  EXPECT_EQ(names_in(dev.luts_dir), (std::set<std::string>{"kept.cube", "warm.cube"}));
  EXPECT_EQ(names_in(code).size(), 7u);  // nothing deleted from the program's folder
}

// Lookup keeps just the last path component and tries the folders in order, so
// "../../etc/look.cube" finds the user's look.cube. Names whose last component is empty or dots
// find nothing.
TEST_F(LocationsTest, FindLutLooksAtTheLastComponentInTheLutFolders) {
  write_file(dev.luts_dir / "look.cube", "user");
  write_file(code / "look.cube", "code");
  write_file(code / "only-code.cube", "code");
  fs::create_directories(dev.luts_dir / "folder.cube");  // not a regular file: skipped
  write_file(code / "folder.cube", "code");

  // The user's folder comes first and wins for equal names. A packaged program does not search its
  // own folder.
  EXPECT_EQ(dev.lut_dirs(), (std::vector<fs::path>{dev.luts_dir, code}));
  EXPECT_EQ(bundle.lut_dirs(), (std::vector<fs::path>{bundle.luts_dir}));

  struct Case {
    std::string name;
    std::optional<fs::path> developer;
    std::optional<fs::path> packaged;
  } cases[] = {
      {"look.cube", dev.luts_dir / "look.cube", dev.luts_dir / "look.cube"},
      {"../../etc/look.cube", dev.luts_dir / "look.cube", dev.luts_dir / "look.cube"},
      {"/abs/only-code.cube", code / "only-code.cube", std::nullopt},
      {"only-code.cube", code / "only-code.cube", std::nullopt},
      {"folder.cube", code / "folder.cube", std::nullopt},
      {"missing.cube", std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt},
      {"luts/..", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"luts/", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dev.find_lut(c.name), c.developer) << '"' << c.name << '"';
    EXPECT_EQ(bundle.find_lut(c.name), c.packaged) << '"' << c.name << '"';
  }
}

// Since a packaged program searches the user's folder alone, a look shipped beside it becomes
// visible once migration has copied it there.
TEST_F(LocationsTest, PackagedLooksFoundOnlyAfterMigration) {
  write_file(code / "film.cube", "film");
  EXPECT_EQ(bundle.find_lut("film.cube"), std::nullopt);
  bundle.migrate_legacy();
  EXPECT_EQ(bundle.find_lut("film.cube"), bundle.luts_dir / "film.cube");
}

}  // namespace
}  // namespace trevane::shell
