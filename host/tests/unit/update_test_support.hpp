#pragma once
// Helpers of the update tests: scratch folders, files, real programs and real ZIP archives.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace orlavie::update_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "orlavie-update-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

inline void write_file(const fs::path& path, std::string_view content,
                       fs::perms perms = fs::perms(0644)) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  fs::permissions(path, perms);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a program (searched in PATH) with `args` and waits; its exit code, or -1.
inline int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::string base64_encode(std::string_view bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                            std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// One entry of a ZIP archive made for a test.
struct ZipEntry {
  std::string name;
  std::string content;
  std::optional<std::uint32_t> unix_mode;  // file type and permission bits; none: made on MS-DOS
};

// A real ZIP archive, written by libzip, with the names exactly as given (stored, uncompressed,
// unless `deflate`).
inline std::vector<std::uint8_t> make_zip(const std::vector<ZipEntry>& entries,
                                          bool deflate = true) {
  const ScratchDir scratch;
  const auto path = scratch / "archive.zip";
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) std::abort();
  for (const auto& e : entries) {
    zip_source_t* source = zip_source_buffer(zip, e.content.data(), e.content.size(), 0);
    const zip_int64_t index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0) std::abort();
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                             deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    // Without a Unix mode the entry is made as on MS-DOS, with no attributes.
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0,
                                     e.unix_mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS,
                                     e.unix_mode ? *e.unix_mode << 16 : 0);
  }
  if (zip_close(zip) != 0) std::abort();
  const std::string bytes = read_file(path);
  return bytes_of(bytes);
}

// Every file and folder under `root`, as paths relative to it, links not followed.
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.push_back(entry.path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --- Keys, signed packages --------------------------------------------------------------------

struct KeyPair {
  std::string secret_key_path;
  std::string pubkey;  // base64 of the .pub file, as the configuration holds it
};

// Two minisign key pairs made once for the whole run, and a folder for the packages.
struct Signing {
  ScratchDir folder;
  KeyPair a = make("a");
  KeyPair b = make("b");
  int packages = 0;

  KeyPair make(const std::string& name) {
    const auto pub = folder / (name + ".pub");
    const auto key = folder / (name + ".key");
    EXPECT_EQ(run_program({"minisign", "-G", "-f", "-W", "-p", pub.string(), "-s", key.string()}),
              0);
    return {key.string(), base64_encode(read_file(pub))};
  }
};

inline Signing& signing() {
  static Signing instance;
  return instance;
}

// A package file for the service to serve, and the manifest's signature text for it.
struct Package {
  fs::path path;
  std::string bytes;
  std::string signature;
};

struct SignOptions {
  std::string trusted_comment = "timestamp:1700000000\tversion:0.11.0";
  bool legacy = false;           // "Ed" over the data itself, else "ED" over its digest
  const KeyPair* key = nullptr;  // key a unless given
  std::optional<std::string> signed_bytes = std::nullopt;  // other bytes than those served
};

// Signs `bytes` (or `options.signed_bytes`) with minisign, for version 0.11.0 unless the options
// say otherwise.
inline Package make_package(const std::string& bytes, const SignOptions& options = {}) {
  auto& s = signing();
  const auto path = s.folder / ("package-" + std::to_string(++s.packages));
  const auto signed_path = path.string() + ".signed";
  write_file(path, bytes);
  write_file(signed_path, options.signed_bytes.value_or(bytes));
  const auto sig = signed_path + ".minisig";
  std::vector<std::string> args{"minisign", "-S",
                                "-s",       (options.key ? *options.key : s.a).secret_key_path,
                                "-m",       signed_path,
                                "-x",       sig,
                                "-t",       options.trusted_comment};
  if (options.legacy) args.emplace_back("-l");
  EXPECT_EQ(run_program(args), 0);
  return {path, bytes, base64_encode(read_file(sig))};
}

}  // namespace orlavie::update_test
