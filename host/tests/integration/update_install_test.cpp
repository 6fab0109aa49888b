// The installation of a verified package: the temporary folder and its names, the installer file,
// the order of the steps with every failure before and after the release of the page resources,
// and the launch of real programs with the Windows splitting rules and the shell's codes.
#include "updater/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "update_test_support.hpp"
#include "updater/package.hpp"

namespace orlavie::updater {
namespace {

namespace fs = std::filesystem;
using update_test::bytes_of;
using update_test::make_zip;
using update_test::read_file;
using update_test::ScopedEnv;
using update_test::ScratchDir;
using update_test::tree;
using update_test::write_file;
using update_test::ZipEntry;
using Strings = std::vector<std::string>;

// Eight bytes that, as the leading bytes of a package, make install_update_windows treat it as an
// MSI package: the package is saved with a .msi name and started through msiexec, as the tests
// below show.
const std::string kMsiHeader("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

// Waits until `path` exists and holds a line end (a launched script has finished writing).
std::string wait_for_report(const fs::path& path) {
  // Polls up to 500 times at 20 ms, so it waits about ten seconds in all before giving up.
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) {
      auto text = read_file(path);
      // A file that exists but does not yet end with a line end is read again on a later round
      // rather than returned.
      if (text.ends_with('\n')) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Returns a sentinel text instead of failing, so the caller's EXPECT_EQ shows it as the
  // mismatch.
  return "<no report from the launched program>";
}

// A script that writes each of its arguments on a line of its own to `report`, then "end".
std::string reporting_script(const fs::path& report) {
  // The script writes to report.tmp and renames it with mv, so the report appears only when whole.
  // Each argument goes in brackets so that spaces and empty arguments stay visible: arguments "a
  // b" and "" give "[a b]\n[]\nend\n".
  return "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + report.string() +
         ".tmp'\necho end >> '" + report.string() + ".tmp'\nmv '" + report.string() + ".tmp' '" +
         report.string() + "'\n";
}

// --- The temporary folder -----------------------------------------------------------------

TempNameSource::SeedSource seeds(std::vector<std::uint64_t> values, int* calls) {
  // Hands out `values` in order and then keeps repeating the last one, counting every request in
  // `*calls`. For {1, 2} the calls give 1, 2, 2, 2 and so on. `values` must not be empty.
  return [values = std::move(values), calls]() mutable {
    const auto v =
        values[std::min<std::size_t>(static_cast<std::size_t>(*calls), values.size() - 1)];
    ++*calls;
    return v;
  };
}

// The names a source seeded once with `seed` draws for its first `count` suffixes, with the same
// prefix make_updater_temp_dir uses for this app and version, so tests can predict or pre-occupy
// them.
Strings names_of(std::uint64_t seed, int count) {
  int calls = 0;
  TempNameSource source(seeds({seed}, &calls));
  Strings out;
  for (int i = 0; i < count; ++i) out.push_back("Orlavie-0.11.0-updater-" + source.next_suffix());
  return out;
}

// Draws real random seeds 100 times and checks each folder's parent, name pattern, type and mode.
TEST(UpdaterTempDir, is_a_new_private_folder_named_after_the_update_with_six_random_characters) {
  const ScratchDir scratch;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto dir = make_updater_temp_dir(scratch.path(), "Orlavie", "0.11.0", [] {
      // Packs the eight random bytes into a 64-bit seed, first byte highest: bytes 01 00 00 00 00
      // 00 00 00 give 1 << 56.
      std::uint64_t v = 0;
      std::array<std::uint8_t, 8> b{};
      platform::fill_random(b);
      for (auto x : b) v = v << 8 | x;
      return v;
    });
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(dir->parent_path(), scratch.path());
    const std::string name = dir->filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("Orlavie-0\\.11\\.0-updater-[A-Za-z0-9]{6}")))
        << name;
    EXPECT_TRUE(fs::is_directory(*dir));
    // owner_all is mode 0700, with no access for group or others.
    EXPECT_EQ(fs::status(*dir).permissions(), fs::perms::owner_all) << name;
    seen.insert(name);
  }
  // Every folder stays in place, so each call had to come up with a name not yet taken, and all
  // 100 differ.
  EXPECT_EQ(seen.size(), 100U);
}

TEST(UpdaterTempDir, draws_again_on_a_taken_name_and_reseeds_after_three_collisions) {
  const ScratchDir scratch;
  // The first four names seed 1 yields and the first name seed 2 yields, matching the two seeds
  // handed out below.
  const auto first = names_of(1, 4);
  const auto second = names_of(2, 1);
  // With `taken` names already present, the expected result is the next free draw: 0 taken gives
  // first[0], 2 taken gives first[2], and 3 taken forces a second seed, whose first name is
  // second[0].
  struct Case {
    const char* name;
    int taken;  // how many of the first seed's names exist already
    std::string expected;
    int seed_calls;
  } cases[] = {
      {"free at once", 0, first[0], 1},
      {"two collisions", 2, first[2], 1},
      {"three collisions reseed", 3, second[0], 2},
  };
  for (const auto& c : cases) {
    const ScratchDir root;
    for (int i = 0; i < c.taken; ++i)
      fs::create_directory(root / first[static_cast<std::size_t>(i)]);
    int calls = 0;
    // The first seed request gives 1 and the second gives 2, so seed_calls shows how many times a
    // new seed was asked for.
    const auto dir = make_updater_temp_dir(root.path(), "Orlavie", "0.11.0", seeds({1, 2}, &calls));
    ASSERT_TRUE(dir.has_value()) << c.name << ": " << dir.error();
    EXPECT_EQ(dir->filename().string(), c.expected) << c.name;
    EXPECT_EQ(calls, c.seed_calls) << c.name;
  }
}

// Every draw collides, because all three names seed 7 can produce already exist.
TEST(UpdaterTempDir, gives_up_after_65536_attempts) {
  // With one seed for ever, the generator repeats its first three names after every reseed.
  const ScratchDir root;
  for (const auto& name : names_of(7, 3)) fs::create_directory(root / name);
  int calls = 0;
  const auto dir = make_updater_temp_dir(root.path(), "Orlavie", "0.11.0", seeds({7}, &calls));
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().starts_with("too many temporary files exist")) << dir.error();
  // 65536 / 3 is 21845 in integer division, so 21846 seed requests are expected.
  EXPECT_EQ(calls, 1 + 65536 / 3);  // the first seed, then one for every third collision
  // Only the three pre-made folders remain, so a failed search leaves nothing behind.
  EXPECT_EQ(tree(root.path()).size(), 3U);
}

TEST(UpdaterTempDir, other_failures_are_the_systems_message) {
  const ScratchDir scratch;
  int calls = 0;
  // A missing parent folder gives the system's message in the form "text (os error N)".
  const auto missing =
      make_updater_temp_dir(scratch / "missing", "Orlavie", "0.11.0", seeds({1}, &calls));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A version that contains a path separator also fails.
  const auto slash =
      make_updater_temp_dir(scratch.path(), "Orlavie", "../0.11.0", seeds({1}, &calls));
  ASSERT_FALSE(slash.has_value());
  // Nothing was created inside scratch by either call.
  EXPECT_TRUE(tree(scratch.path()).empty());
}

// --- The installer file --------------------------------------------------------------------

TEST(InstallerFile, is_a_new_file_runnable_by_its_owner) {
  // Fixes the file mode mask so the expected mode 0755 does not depend on the mask of the process
  // running the tests.
  umask(022);
  const ScratchDir scratch;
  const auto path = scratch / "Orlavie-0.11.0-installer.exe";
  ASSERT_TRUE(write_installer_file(path, bytes_of("MZ installer")));
  EXPECT_EQ(read_file(path), "MZ installer");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0755));

  // A second write to the same path fails with "File exists" and leaves the first content, so the
  // file is only ever newly created.
  const auto again = write_installer_file(path, bytes_of("MZ other"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(path), "MZ installer");

  // The link points at a file that does not exist; the write must fail rather than create that
  // target through the link.
  fs::create_symlink(scratch / "elsewhere", scratch / "link.exe");
  const auto through_link = write_installer_file(scratch / "link.exe", bytes_of("MZ"));
  ASSERT_FALSE(through_link.has_value());
  EXPECT_FALSE(fs::exists(scratch / "elsewhere"));
}

TEST(InstallerFile, is_deleted_again_when_writing_fails) {
  const ScratchDir scratch;
  const auto path = scratch / "Orlavie-0.11.0-installer.exe";
  // Without this, going over the size limit would send SIGXFSZ and end the test process instead of
  // making the write fail with "File too large".
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, to 1000 bytes, below the 5000 written, so the old limit can be
  // restored afterwards.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = write_installer_file(path, std::vector<std::uint8_t>(5000, 'x'));
  // Restored before any ASSERT, because a failing ASSERT returns early and would leave the small
  // limit for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "File too large (os error 27)");
  EXPECT_FALSE(fs::exists(path));
}

// --- The installation's order ----------------------------------------------------------------

struct Recorder {
  // The order in which the effects ran, as "release", "launch" and "exit".
  Strings steps;
  // Values above 32 mean a successful launch, matching the shell codes the real launcher returns.
  int launch_code = 42;
  int seeds = 0;  // one for every folder made
  // The program and parameter string of the last launch.
  std::string program;
  std::string parameters;

  // The callbacks capture `this`, so the Recorder must outlive the effects it hands out.
  // exit_process only records a step, so the test goes on after a successful installation.
  InstallEffects effects(const fs::path& temp_root, std::optional<std::string> system_root = {}) {
    return InstallEffects{
        .temp_root = temp_root,
        .system_root = std::move(system_root),
        .seed =
            [this] {
              // A fixed seed, so every folder in a fresh root gets the same predictable name.
              ++seeds;
              return std::uint64_t{12345};
            },
        .release_page_resources = [this] { steps.emplace_back("release"); },
        .launch =
            [this](const std::string& p, const std::string& params) {
              steps.emplace_back("launch");
              program = p;
              parameters = params;
              return launch_code;
            },
        .exit_process = [this] { steps.emplace_back("exit"); },
    };
  }
};

// Passive mode with a restart and a single launch argument, which contributes nothing after /ARGS
// in the expected parameters.
UpdateToInstall orlavie_update() {
  return UpdateToInstall{.app_name = "Orlavie",
                         .version = "0.11.0",
                         .install_mode = InstallMode::Passive,
                         .restart_after_install = true,
                         .launch_arguments = {"/opt/orlavie/orlavie-desktop"},
                         .installer_arguments = {}};
}

// The one folder made in `root`.
fs::path only_folder(const fs::path& root) {
  // tree lists relative paths with '/' separators; the folder is the first component of the first
  // entry.
  const auto names = tree(root);
  EXPECT_FALSE(names.empty());
  return root / names.front().substr(0, names.front().find('/'));
}

TEST(InstallUpdate, writes_an_nsis_installer_releases_the_page_then_launches_and_exits) {
  const ScratchDir root;
  Recorder r;
  // A package beginning with "MZ" is saved and launched directly as an .exe installer.
  const auto bytes = bytes_of("MZ\x90\x00 the installer");
  ASSERT_TRUE(install_update_windows(bytes, orlavie_update(), r.effects(root.path())));
  // The page resources are released before the launch, and the process exits only after it.
  EXPECT_EQ(r.steps, (Strings{"release", "launch", "exit"}));
  const auto folder = only_folder(root.path());
  const auto installer = folder / "Orlavie-0.11.0-installer.exe";
  EXPECT_EQ(r.program, installer.string());
  // Only launch arguments after the first appear after /ARGS; with one argument, nothing follows
  // /ARGS.
  EXPECT_EQ(r.parameters, "/P /UPDATE /R /ARGS");
  EXPECT_EQ(read_file(installer), std::string(bytes.begin(), bytes.end()));
}

TEST(InstallUpdate, starts_msiexec_for_an_msi_package_from_systemroot_or_the_search_path) {
  // Without system_root, msiexec.exe is left to the search path; with one, it is System32 below
  // that root.
  const struct {
    std::optional<std::string> system_root;
    std::string program;
  } cases[] = {{std::nullopt, "msiexec.exe"},
               {std::string(R"(C:\Windows)"), R"(C:\Windows\System32\msiexec.exe)"}};
  for (const auto& c : cases) {
    const ScratchDir root;
    Recorder r;
    auto update = orlavie_update();
    // An argument with a space and an empty argument, to exercise the quoting.
    update.launch_arguments.push_back("--name=a b");
    update.launch_arguments.emplace_back("");
    ASSERT_TRUE(install_update_windows(bytes_of(kMsiHeader + "package"), update,
                                       r.effects(root.path(), c.system_root)));
    EXPECT_EQ(r.steps, (Strings{"release", "launch", "exit"}));
    const auto package = only_folder(root.path()) / "Orlavie-0.11.0-installer.msi";
    EXPECT_EQ(read_file(package), kMsiHeader + "package");
    EXPECT_EQ(r.program, c.program);
    // Each argument after the first is rendered, "--name=a b" as --name="a b" and "" as "", and
    // joined into --name="a b" "". Every quote inside the property value is then doubled and the
    // whole value quoted, which yields "--name=""a b"" """"".
    EXPECT_EQ(
        r.parameters,
        "/i \"" + package.string() +
            R"(" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--name=""a b"" """"")");
  }
}

TEST(InstallUpdate, starts_the_first_exe_or_msi_of_an_archive_in_listing_order) {
  const ScratchDir root;
  Recorder r;
  // Only lower-case .exe or .msi names at the top level count: SETUP.EXE, readme.txt and
  // tools/inner.exe are passed over, as the failure cases below also show.
  const auto archive = make_zip({{"readme.txt", "r", std::nullopt},
                                 {"SETUP.EXE", "upper", std::nullopt},
                                 {"b-setup.exe", "exe", std::nullopt},
                                 {"a-setup.msi", "msi", std::nullopt},
                                 {"c-setup.exe", "exe", std::nullopt},
                                 {"tools/inner.exe", "inner", std::nullopt}});
  ASSERT_TRUE(install_update_windows(archive, orlavie_update(), r.effects(root.path())));
  EXPECT_EQ(r.steps, (Strings{"release", "launch", "exit"}));
  const auto folder = only_folder(root.path());
  std::string first;
  for (const auto& entry : fs::directory_iterator(folder)) {  // the file system's own order
    const auto name = entry.path().filename().string();
    if (name.ends_with(".exe") || name.ends_with(".msi")) {
      // The expected winner is the first lower-case installer the extracted folder's listing
      // yields, so the test holds whichever of the three that is.
      if (name != "SETUP.EXE") {
        first = name;
        break;
      }
    }
  }
  if (first.ends_with(".exe")) {
    EXPECT_EQ(r.program, (folder / first).string());
    EXPECT_EQ(r.parameters, "/P /UPDATE /R /ARGS");
  } else {
    // No system root is given, so an MSI goes through the bare msiexec.exe.
    EXPECT_EQ(r.program, "msiexec.exe");
    EXPECT_TRUE(r.parameters.starts_with("/i \"" + (folder / first).string() + "\" /passive"));
  }
}

TEST(InstallUpdate,
     failures_before_the_release_leave_the_page_resources_launch_nothing_and_leave_no_folder) {
  // A link entry (mode 0120777) whose target "../.." points above the extraction folder.
  const auto bad_link = make_zip({{"setup.exe", "x", std::nullopt}, {"l", "../..", 0120777}});
  // folder_made tells whether a temporary folder was made before the failure: archives get one
  // before extraction, and other kinds fail before any folder is made.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
    bool folder_made;
  } cases[] = {
      {"unknown kind",
       bytes_of("\x7f"
                "ELF"),
       "invalid updater binary format", false},
      {"empty package", {}, "invalid updater binary format", false},
      {"PK without a ZIP signature", bytes_of("PK\x01\x02"), "invalid updater binary format",
       false},
      {"archive with an upper-case installer only",
       make_zip({{"SETUP.EXE", "x", std::nullopt}, {"setup.MSI", "", std::nullopt}}),
       "binary for the current target not found in the archive", true},
      {"installer only below the top level", make_zip({{"bin/setup.exe", "x", std::nullopt}}),
       "binary for the current target not found in the archive", true},
      {"empty archive", bytes_of(std::string("PK\x05\x06", 4) + std::string(18, '\0')),
       "binary for the current target not found in the archive", true},
      {"damaged archive", bytes_of("PK\x03\x04 not really"),
       "invalid Zip archive: Not a zip archive", true},
      {"archive with a link out", bad_link,
       "invalid Zip archive: the link \"l\" leads outside the folder", true},
  };
  for (const auto& c : cases) {
    const ScratchDir root;
    Recorder r;
    const auto result = install_update_windows(c.bytes, orlavie_update(), r.effects(root.path()));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // No release, launch or exit happens on any of these failures.
    EXPECT_TRUE(r.steps.empty()) << c.name;
    // Each folder made takes exactly one seed, so the count shows whether one was made.
    EXPECT_EQ(r.seeds, c.folder_made ? 1 : 0) << c.name;
    // Any folder made is removed again.
    EXPECT_EQ(tree(root.path()), Strings{}) << c.name;
  }
}

TEST(InstallUpdate, a_failed_launch_is_reported_after_the_release_and_removes_its_folder) {
  // Codes 0 to 32 are failures with their own texts. Any other failing code, including 1, 4 and
  // negative ones, falls back to "ShellExecuteW failed with code N".
  const struct {
    int code;
    std::string text;
  } cases[] = {
      {0, "the system is out of memory or resources"},
      {2, "The system cannot find the file specified. (os error 2)"},
      {3, "The system cannot find the path specified. (os error 3)"},
      {5, "Access is denied. (os error 5)"},
      {8, "Not enough memory resources are available to process this command. (os error 8)"},
      {11, "An attempt was made to load a program with an incorrect format. (os error 11)"},
      {26, "a sharing violation occurred"},
      {27, "no application is associated with the installer"},
      {31, "no application is associated with the installer"},
      {28, "the DDE transaction failed"},
      {29, "the DDE transaction failed"},
      {30, "the DDE transaction failed"},
      {32, "the specified DLL was not found"},
      {1, "ShellExecuteW failed with code 1"},
      {4, "ShellExecuteW failed with code 4"},
      {-5, "ShellExecuteW failed with code -5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch_failure_text(c.code), c.text);
    const ScratchDir root;
    Recorder r;
    r.launch_code = c.code;
    const auto result =
        install_update_windows(bytes_of("MZ"), orlavie_update(), r.effects(root.path()));
    ASSERT_FALSE(result.has_value()) << c.code;
    EXPECT_EQ(result.error(), c.text);
    // The release has already happened when the launch fails, and no exit follows.
    EXPECT_EQ(r.steps, (Strings{"release", "launch"})) << c.code;
    EXPECT_EQ(r.seeds, 1) << c.code;
    // The folder and the installer in it are removed after the failed launch.
    EXPECT_EQ(tree(root.path()), Strings{}) << c.code;
  }

  // The files extracted from an archive go with their folder, links and subfolders included.
  const ScratchDir root;
  Recorder r;
  r.launch_code = 2;
  // The archive holds a read-only file in a subfolder and a link, and all of them must go with the
  // folder.
  ASSERT_FALSE(install_update_windows(make_zip({{"setup.exe", "x", std::nullopt},
                                                {"data/base.bin", "d", 0100400},
                                                {"setup-link.exe", "setup.exe", 0120777}}),
                                      orlavie_update(), r.effects(root.path())));
  EXPECT_EQ(r.steps, (Strings{"release", "launch"}));
  EXPECT_EQ(tree(root.path()), Strings{});
}

// Runs `install` in a child process whose files may grow to `file_size_limit` bytes at most, as
// on a disk with that much room left: a write beyond it fails with "File too large" (the signal
// that would end the child is ignored). The limit ends with the child, so the test's own process
// and the machine keep theirs. Gives the child's failure text, or "<installed>".
std::string install_in_child(const std::function<std::expected<void, std::string>()>& install,
                             rlim_t file_size_limit) {
  int report[2];
  if (pipe(report) != 0) return "<no pipe>";
  const pid_t child = fork();
  // Only the forked child runs this branch, so the limits it sets never reach the test process.
  if (child == 0) {
    close(report[0]);
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both set, so the child cannot raise them back.
    const rlimit limit{file_size_limit, file_size_limit};
    const auto installed = setrlimit(RLIMIT_FSIZE, &limit) == 0
                               ? install()
                               : std::unexpected(std::string("<no file size limit>"));
    const std::string text = installed ? "<installed>" : installed.error();
    (void)!write(report[1], text.data(), text.size());
    // _exit ends the forked copy without running exit handlers or static destructors inherited
    // from the test process.
    _exit(0);
  }
  // The parent closes its write end, since otherwise the read loop would never see end of file.
  close(report[1]);
  std::string text;
  char buffer[256];
  // Reads until end of file, which comes once the child's end closes as it exits.
  for (ssize_t n = 0; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(report[0]);
  int status = 0;
  // A failed fork, a wait error or an end by signal all give the same sentinel text instead of the
  // child's report.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return "<the child did not end by itself>";
  }
  return text;
}

TEST(InstallUpdate, a_write_that_fails_part_way_leaves_nothing_of_the_installation) {
  const ScratchDir scratch;
  // A temporary folder so deep that an updater folder in it still fits within the system's
  // path length limit, but an installer file in that does not: its folder is made, its file not.
  // The folder's name adds 30 characters to the 4050 (within PATH_MAX, which counts the final
  // NUL), an installer's name 25 to 29 more.
  fs::path deep = scratch.path();
  // With PATH_MAX at 4096 this is 4050, the depth the comment above works from.
  constexpr std::size_t kDeepRoot = PATH_MAX - 46;
  while (deep.string().size() < kDeepRoot) {
    // Segments are at most 200 characters, and the -1 leaves room for the '/' the join adds, so
    // the path ends exactly at kDeepRoot. From 4000 characters, the last segment is min(200, 49) =
    // 49 long, and 4000 + 1 + 49 = 4050.
    deep /= std::string(std::min<std::size_t>(200, kDeepRoot - deep.string().size() - 1), 'd');
  }
  fs::create_directories(deep);
  // 64 KiB plus two bytes, well above the 16 KiB the size-limited cases allow.
  const std::string large = "MZ" + std::string(64 * 1024, 'x');
  // In the third case the small installer is written first and the payload's write fails
  // afterwards; nothing of either may remain.
  const struct {
    const char* name;
    std::vector<std::uint8_t> package;
    fs::path temp_root;
    rlim_t file_size_limit;
    std::string error;
  } cases[] = {
      {"an installer larger than the room left", bytes_of(large), scratch / "tmp", 16 * 1024,
       "File too large (os error 27)"},
      {"an archive whose installer is larger than the room left",
       make_zip({{"Orlavie-0.11.0-setup.exe", large, 0100755}}), scratch / "tmp", 16 * 1024,
       "File too large (os error 27)"},
      {"an archive whose payload does not fit after its installer",
       make_zip(
           {{"Orlavie-0.11.0-setup.exe", "MZ", 0100755}, {"data/payload.bin", large, 0100644}}),
       scratch / "tmp", 16 * 1024, "File too large (os error 27)"},
      {"an installer whose path is too long", bytes_of(large), deep, RLIM_INFINITY,
       "File name too long (os error 36)"},
      {"an archive whose installer's path is too long",
       make_zip({{"Orlavie-0.11.0-setup.exe", large, 0100755}}), deep, RLIM_INFINITY,
       "File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // scratch/tmp is created by the first case; deep already exists, and the call then does
    // nothing.
    fs::create_directories(c.temp_root);
    Recorder r;
    // The callbacks run in the child's copy of memory, so the parent's Recorder stays untouched
    // and only the text and the remaining tree are checked.
    const auto text = install_in_child(
        [&] { return install_update_windows(c.package, orlavie_update(), r.effects(c.temp_root)); },
        c.file_size_limit);
    EXPECT_EQ(text, c.error);
    // The temporary root is empty after every failure.
    EXPECT_EQ(tree(c.temp_root), Strings{});
  }
}

// --- The launch of real programs -------------------------------------------------------------

TEST(InstallerLaunch, starts_a_real_program_with_the_arguments_split_by_the_windows_rules) {
  const ScratchDir scratch;
  const auto report = scratch / "report";
  const auto program = scratch / "installer.exe";
  write_file(program, reporting_script(report), fs::perms(0755));
  // Splitting example: "--name=a b" stays one argument and "" gives an empty one. In a\\\"b, three
  // backslashes before a quote give one backslash and a literal quote, so the result is a\"b. In
  // "C:\my dir\\", the two backslashes before the closing quote become one: C:\my dir\.
  const int code = platform::launch_installer(
      program.string(), R"(/P /UPDATE /R /ARGS "--name=a b" "" a\\\"b "C:\my dir\\")");
  // The launcher reports success with a value above 32, as the shell does.
  EXPECT_GT(code, 32);
  EXPECT_EQ(wait_for_report(report),
            "[/P]\n[/UPDATE]\n[/R]\n[/ARGS]\n[--name=a b]\n[]\n[a\\\"b]\n[C:\\my dir\\]\nend\n");
}

TEST(InstallerLaunch, searches_the_path_for_a_program_without_a_folder) {
  const ScratchDir scratch;
  fs::create_directory(scratch / "bin");
  const auto report = scratch / "report";
  write_file(scratch / "bin/msiexec.exe", reporting_script(report), fs::perms(0755));
  // The search skips the missing first folder and finds the script in scratch/bin.
  const ScopedEnv path("PATH", "/nonexistent:" + (scratch / "bin").string() + ":/usr/bin:/bin");
  // The quoted "C:\a b.msi" arrives as a single argument.
  EXPECT_GT(platform::launch_installer("msiexec.exe", R"(/i "C:\a b.msi" /passive)"), 32);
  EXPECT_EQ(wait_for_report(report), "[/i]\n[C:\\a b.msi]\n[/passive]\nend\n");
}

TEST(InstallerLaunch, reports_failures_with_the_shells_codes) {
  const ScratchDir scratch;
  write_file(scratch / "not-runnable.exe", "#!/bin/sh\nexit 0\n", fs::perms(0644));
  write_file(scratch / "not-a-program.exe", "MZ this is no program here\n", fs::perms(0755));
  write_file(scratch / "a-file", "x");
  // PATH names a folder that does not exist, so a bare program name is found nowhere.
  const ScopedEnv path("PATH", (scratch / "empty-bin").string());
  // 2 for a missing file, folder or name on the search path; 3 when a regular file stands where a
  // folder is needed; 5 for a file without execute permission or for a folder; 11 for an
  // executable file that is not a program.
  const struct {
    std::string program;
    int code;
  } cases[] = {
      {(scratch / "missing.exe").string(), 2},
      {(scratch / "missing-folder/setup.exe").string(), 2},
      {"missing-in-path.exe", 2},
      {(scratch / "a-file/setup.exe").string(), 3},
      {(scratch / "not-runnable.exe").string(), 5},
      {scratch.path().string(), 5},
      {(scratch / "not-a-program.exe").string(), 11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::launch_installer(c.program, "/S"), c.code) << c.program;
  }
}

TEST(InstallerLaunch, hands_only_the_standard_handles_and_no_blocked_signal_to_the_installer) {
  const ScratchDir scratch;
  const auto report = scratch / "report";
  const int null_fd = open("/dev/null", O_RDONLY);
  // A duplicate at descriptor 57 or higher, which lacks close-on-exec, so only the launcher itself
  // can keep it from the installer.
  const int inherited = fcntl(null_fd, F_DUPFD, 57);  // without close-on-exec
  close(null_fd);
  ASSERT_GE(inherited, 57);
  const auto program = scratch / "installer.exe";
  write_file(program,
             "#!/bin/sh\n{ [ -e /proc/$$/fd/" + std::to_string(inherited) +
                 " ] && echo inherited || echo closed\n"
                 // Read by the shell itself: a forked command could catch the shell in the
                 // moment it blocks signals around the fork.
                 "while read -r key value; do [ \"$key\" = SigBlk: ] && echo \"$key $value\"; "
                 "done < /proc/$$/status; } > '" +
                 report.string() + ".tmp'\nmv '" + report.string() + ".tmp' '" + report.string() +
                 "'\n",
             fs::perms(0755));
  // The launching thread blocks signals, as threads of a worker pool may.
  int code = 0;
  // The launching thread blocks every signal; the installer must still start with none blocked and
  // without the extra descriptor.
  std::thread launcher([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    code = platform::launch_installer(program.string(), "");
  });
  launcher.join();
  EXPECT_GT(code, 32);
  // The shell itself reads its own status, and an all-zero SigBlk mask means no signal is blocked.
  EXPECT_EQ(wait_for_report(report), "closed\nSigBlk: 0000000000000000\n");
  close(inherited);
}

TEST(InstallUpdate, real_effects_run_a_real_installer_from_an_archive_and_through_msiexec) {
  const ScratchDir scratch;
  fs::create_directory(scratch / "tmp");
  fs::create_directory(scratch / "bin");
  // real_install_effects takes its temporary root from TMPDIR, as the check below shows.
  const ScopedEnv tmpdir("TMPDIR", (scratch / "tmp").string());
  // Without SYSTEMROOT, msiexec.exe is found through PATH, which here leads to the script in
  // scratch/bin.
  const ScopedEnv systemroot("SYSTEMROOT", std::nullopt);
  const ScopedEnv path("PATH", (scratch / "bin").string() + ":/usr/bin:/bin");
  auto update = orlavie_update();
  update.launch_arguments.push_back("--name=a b");

  int released = 0;
  // The callback given to real_install_effects is the page-resource release and is counted here.
  auto effects = real_install_effects([&] { ++released; });
  int exits = 0;
  effects.exit_process = [&] { ++exits; };  // the test's process goes on
  EXPECT_EQ(effects.temp_root, scratch / "tmp");

  const auto zip_report = scratch / "zip-report";
  const auto archive = make_zip({{"setup.exe", reporting_script(zip_report), 0100755}});
  ASSERT_TRUE(install_update_windows(archive, update, effects));
  EXPECT_EQ(wait_for_report(zip_report), "[/P]\n[/UPDATE]\n[/R]\n[/ARGS]\n[--name=a b]\nend\n");

  const auto msi_report = scratch / "msi-report";
  write_file(scratch / "bin/msiexec.exe", reporting_script(msi_report), fs::perms(0755));
  // The header alone is enough for the package to be taken as an MSI package.
  ASSERT_TRUE(install_update_windows(bytes_of(kMsiHeader), update, effects));
  const auto report = wait_for_report(msi_report);
  EXPECT_TRUE(std::regex_match(
      report,
      std::regex(
          "\\[/i\\]\n\\[" + (scratch / "tmp").string() +
          "/Orlavie-0\\.11\\.0-updater-[A-Za-z0-9]{6}/Orlavie-0\\.11\\.0-installer\\.msi\\]\n"
          "\\[/passive\\]\n\\[/promptrestart\\]\n\\[AUTOLAUNCHAPP=True\\]\n"
          "\\[LAUNCHAPPARGS=--name=\"a b\"\\]\nend\n")))
      << report;
  // Each of the two installations released the page resources once and exited once.
  EXPECT_EQ(released, 2);
  EXPECT_EQ(exits, 2);
}

}  // namespace
}  // namespace orlavie::updater
