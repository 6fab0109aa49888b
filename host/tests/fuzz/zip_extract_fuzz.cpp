// A verified package, for any bytes: its kind by the table of first bytes, and its extraction as
// a ZIP archive into a fresh scratch folder, three levels down in a run folder of this process.
// After each extraction the run folder is walked: nothing may exist outside the scratch folder,
// and no symbolic link inside it may resolve to a place outside it; an archive refused for a name
// or a link leaves the scratch folder empty. The scratch folder is removed after each run, and the
// run folder when the process ends.
//
// The fuzzer is not to fill the disk: archives whose entries announce more than kMaxTotalBytes in
// all, or more than kMaxEntries entries, are skipped before extraction, and a file size limit
// makes any larger write fail in place of what an entry's announced size may hide.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_support.hpp"
#include "updater/package.hpp"

namespace orlavie::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr zip_uint64_t kMaxTotalBytes = 4 * 1024 * 1024;
constexpr zip_int64_t kMaxEntries = 512;
constexpr rlim_t kMaxFileBytes = 16 * 1024 * 1024;

struct RunFolder {
  fs::path root;
  fs::path scratch;
};

const RunFolder& run_folder() {
  static const RunFolder folder = [] {
    std::string pattern = (fs::temp_directory_path() / "orlavie-zip-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path root = fs::canonical(pattern);
    RunFolder made{root, root / "outer" / "inner" / "scratch"};
    fs::create_directories(made.scratch.parent_path());
    const rlimit limit{kMaxFileBytes, kMaxFileBytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
    return made;
  }();
  // Registered once the folder is made, the removal runs before the folder's path is destroyed.
  [[maybe_unused]] static const int removal = std::atexit([] {
    std::error_code ignored;
    fs::remove_all(run_folder().root, ignored);
  });
  return folder;
}

// Whether the archive's entries announce no more than the harness lets it write.
bool within_bounds(std::span<const std::uint8_t> archive) {
  static constexpr std::uint8_t kNothing = 0;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.empty() ? &kNothing : archive.data(),
                                                  archive.size(), 0, &error);
  zip_t* zip = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (zip == nullptr) {
    if (source != nullptr) zip_source_free(source);
    return true;  // the extraction refuses it too, before writing anything
  }
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  bool within = count <= kMaxEntries;
  zip_uint64_t total = 0;
  for (zip_int64_t i = 0; within && i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_SIZE) != 0) {
      total += std::min(stat.size, kMaxTotalBytes + 1);
    }
    within = total <= kMaxTotalBytes;
  }
  zip_discard(zip);
  return within;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char p, std::uint8_t b) { return static_cast<std::uint8_t>(p) == b; });
}

void check_kind(std::span<const std::uint8_t> bytes) {
  using updater::PackageKind;
  const auto kind = updater::package_kind(bytes);
  std::optional<PackageKind> expected;
  if (starts_with(bytes, "MZ")) {
    expected = PackageKind::Nsis;
  } else if (starts_with(bytes, std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) {
    expected = PackageKind::Msi;
  } else if (starts_with(bytes, std::string_view("PK\3\4", 4)) ||
             starts_with(bytes, std::string_view("PK\5\6", 4)) ||
             starts_with(bytes, std::string_view("PK\7\x08", 4)) ||
             starts_with(bytes, std::string_view("PK00PK\3\4", 8))) {
    expected = PackageKind::Zip;
  }
  require(kind.has_value() == expected.has_value() && (!kind || *kind == *expected),
          "a package's kind is the one its first bytes name");
  if (!kind) require(kind.error() == updater::kInvalidUpdaterBinary, "an unknown kind says so");
}

bool is_within(const fs::path& path, const fs::path& folder) {
  const auto [in_folder, in_path] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return in_folder == folder.end();
}

void check_run_folder(const RunFolder& run) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(run.root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path == run.scratch.parent_path() || path == run.scratch.parent_path().parent_path()) {
      continue;
    }
    require(is_within(path, run.scratch), "nothing lands outside the extraction folder");
    if (!it->is_symlink()) continue;
    std::error_code unresolved;
    fs::path resolved = fs::weakly_canonical(path, unresolved);
    // A loop of links inside resolves nowhere; where it appears to lead is checked instead.
    if (unresolved) resolved = (path.parent_path() / fs::read_symlink(path)).lexically_normal();
    require(is_within(resolved, run.scratch), "a link inside the folder leads inside it");
  }
  require(!ec, "the run folder can be walked");
}

bool refused_before_writing(const std::string& error) {
  return error.ends_with("does not name a place inside the folder") ||
         error.ends_with("leads outside the folder") || error.ends_with("lies below a link");
}

}  // namespace
}  // namespace orlavie::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie;
  using namespace orlavie::fuzz;
  const std::span<const std::uint8_t> bytes(data, size);
  check_kind(bytes);
  if (!within_bounds(bytes)) return 0;

  const RunFolder& run = run_folder();
  fs::create_directory(run.scratch);
  const auto extracted = updater::extract_zip(bytes, run.scratch);
  check_run_folder(run);
  if (!extracted) {
    require(!extracted.error().empty() && is_utf8(extracted.error()),
            "a refusal is text the page can receive");
    if (refused_before_writing(extracted.error())) {
      require(fs::is_empty(run.scratch), "an archive refused for a name writes nothing");
    }
  }
  std::error_code removed;
  fs::remove_all(run.scratch, removed);
  require(!removed, "the scratch folder is removed after each run");
  return 0;
}
