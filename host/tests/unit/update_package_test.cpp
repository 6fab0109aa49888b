// Package kinds, and the extraction of real ZIP archives (made with libzip at test time): modes,
// links, hostile names that would lead outside the folder, damaged and unsupported archives, and
// the choice of the installer among the extracted entries.
#include "updater/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "update_test_support.hpp"

namespace orlavie::updater {
namespace {

namespace fs = std::filesystem;
using update_test::bytes_of;
using update_test::make_zip;
using update_test::read_file;
using update_test::ScratchDir;
using update_test::tree;
using update_test::ZipEntry;
using Strings = std::vector<std::string>;

// The Unix file-type bits of a mode (regular file, directory, symbolic link), written in octal
// like the permission bits ORed into them below.
constexpr std::uint32_t kFile = 0100000;
constexpr std::uint32_t kDir = 0040000;
constexpr std::uint32_t kLink = 0120000;

// MZ wins whatever follows it, even ZIP or MSI bytes, and the MSI header must be complete. A ZIP
// must start with the local-header, end-of-directory or data-descriptor signature, or with "PK00"
// and then a local header. Anything else, the empty text included, gets the same error text.
TEST(PackageKind, is_decided_by_the_first_bytes_alone) {
  const std::string msi("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  const struct {
    const char* name;
    std::string bytes;
    std::optional<PackageKind> kind;
  } cases[] = {
      {"MZ alone", "MZ", PackageKind::Nsis},
      {"MZ whatever follows", "MZPK\x03\x04" + msi, PackageKind::Nsis},
      {"MSI header", msi, PackageKind::Msi},
      {"MSI header and more", msi + "rest", PackageKind::Msi},
      {"local file header", std::string("PK\x03\x04", 4), PackageKind::Zip},
      {"end of central directory", std::string("PK\x05\x06", 4), PackageKind::Zip},
      {"data descriptor", std::string("PK\x07\x08", 4), PackageKind::Zip},
      {"spanned marker", std::string("PK00PK\x03\x04", 8), PackageKind::Zip},
      {"empty", "", std::nullopt},
      {"one byte", "M", std::nullopt},
      {"lower-case mz", "mz", std::nullopt},
      {"MSI header cut short", msi.substr(0, 7), std::nullopt},
      {"PK alone", "PK", std::nullopt},
      {"PK and one more", std::string("PK\x03", 3), std::nullopt},
      {"central directory header", std::string("PK\x01\x02", 4), std::nullopt},
      {"spanned marker cut short", std::string("PK00PK\x03", 7), std::nullopt},
      {"spanned marker without a local header", std::string("PK00PK\x05\x06", 8), std::nullopt},
      {"ELF program",
       "\x7f"
       "ELF",
       std::nullopt},
      {"shell script", "#!/bin/sh\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto bytes = bytes_of(c.bytes);
    const auto kind = package_kind(bytes);
    if (c.kind) {
      ASSERT_TRUE(kind.has_value()) << c.name;
      EXPECT_EQ(*kind, *c.kind) << c.name;
    } else {
      ASSERT_FALSE(kind.has_value()) << c.name;
      EXPECT_EQ(kind.error(), "invalid updater binary format") << c.name;
    }
  }
}

// Names split at both slashes and backslashes, and empty and "." components drop. ".." removes the
// previous component but may not climb above the folder. A leading separator is refused, and so is
// a component that starts with a letter and a colon (C:, c:x, e:,.), wherever it stands; "1:x"
// passes because 1 is no letter.
TEST(ZipEntryNames, name_a_place_inside_the_folder_or_nothing) {
  const struct {
    const char* name;
    std::optional<Strings> components;
  } cases[] = {
      {"setup.exe", Strings{"setup.exe"}},
      {"a/b/c.txt", Strings{"a", "b", "c.txt"}},
      {"a\\b\\c.txt", Strings{"a", "b", "c.txt"}},
      {"./a//b/", Strings{"a", "b"}},
      {"a/../b", Strings{"b"}},
      {"a/..", Strings{}},
      {"...", Strings{"..."}},
      {"..x", Strings{"..x"}},
      {"", Strings{}},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a\\..\\..\\x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\x", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:x", std::nullopt},
      // A drive after other components would replace the folder's path on Windows just as well.
      {"./e:,.", std::nullopt},
      {"a/C:/x", std::nullopt},
      {"a\\d:x", std::nullopt},
      {"1:x", Strings{"1:x"}},
      {"a:", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zip_entry_components(c.name), c.components) << c.name;
  }
}

TEST(ZipLinks, may_only_lead_to_places_inside_the_folder) {
  const struct {
    Strings link;
    // The link's components give its place, the last being its own name, and the target is read
    // from the link's folder. So d/l -> ../setup.exe ends at the top of the folder and passes,
    // while l -> .. leaves it. An empty target, an absolute one or one with a drive is refused.
    const char* target;
    bool inside;
  } cases[] = {
      {{"l"}, "setup.exe", true},
      {{"l"}, "sub/setup.exe", true},
      {{"l"}, ".", true},
      {{"d", "l"}, "../setup.exe", true},
      {{"d", "e", "l"}, "./../../x", true},
      {{"l"}, "..", false},
      {{"l"}, "../x", false},
      {{"d", "l"}, "../../x", false},
      {{"l"}, "x/../y", false},  // the ".." would climb out of whatever x turns out to be
      {{"l"}, "/etc/passwd", false},
      {{"l"}, "\\x", false},
      {{"l"}, "..\\x", false},
      {{"l"}, "C:\\x", false},
      {{"l"}, "./C:\\x", false},
      {{"l"}, "sub/d:", false},
      {{"l"}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zip_link_target_inside(c.link, c.target), c.inside) << c.target;
  }
}

TEST(ZipExtraction, writes_every_entry_with_its_mode_and_links_inside) {
  // Fixes the mask so that the modes checked below do not depend on the mask the test process
  // inherited.
  umask(022);
  const ScratchDir scratch;
  // Each entry gives a name, its content and an optional mode. A link's content is its target, as
  // the read_symlink check below shows.
  const auto archive = make_zip({
      {"setup.exe", "#!/bin/sh\necho installed\n", kFile | 0755},
      {"docs/", "", kDir | 0750},
      {"docs/readme.txt", "read me", kFile | 0644},
      {"deep/er/file.bin", std::string("\0\1\2", 3), kFile | 0444},
      {"setuid-tool", "x", kFile | 06755},
      {"private", "x", kFile | 0600},
      {"from-windows.txt", "no unix mode", std::nullopt},
      {"docs/link", "readme.txt", kLink | 0777},
      {"top-link", "docs", kLink | 0777},
  });
  const auto folder = scratch / "out";
  fs::create_directory(folder);
  const auto result = extract_zip(archive, folder);
  ASSERT_TRUE(result.has_value()) << result.error();

  // tree lists relative paths in sorted order. "deep" and "deep/er" exist though no entry names
  // them, so missing parent folders are created.
  EXPECT_EQ(tree(folder),
            (Strings{"deep", "deep/er", "deep/er/file.bin", "docs", "docs/link", "docs/readme.txt",
                     "from-windows.txt", "private", "setuid-tool", "setup.exe", "top-link"}));
  EXPECT_EQ(read_file(folder / "setup.exe"), "#!/bin/sh\necho installed\n");
  EXPECT_EQ(read_file(folder / "deep/er/file.bin"), std::string("\0\1\2", 3));
  // Two hops through links: top-link leads to docs, and docs/link leads to readme.txt.
  EXPECT_EQ(read_file(folder / "top-link/link"), "read me");
  EXPECT_EQ(fs::read_symlink(folder / "docs/link"), "readme.txt");

  const auto mode = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(lstat((folder / name).c_str(), &st), 0) << name;
    // lstat reads the entry itself rather than a link's target. The mask 07777 keeps the set-user,
    // set-group and sticky bits, so a leaked one would show.
    return st.st_mode & 07777;
  };
  // The owner may always read, write and run; set-user and set-group bits never pass.
  EXPECT_EQ(mode("setup.exe"), 0755U);
  EXPECT_EQ(mode("docs"), 0750U);
  // 0644 comes out as 0744 and 0444 as 0744. 06755 loses its set-id bits to 0755, and an entry
  // without a Unix mode gets 0755.
  EXPECT_EQ(mode("docs/readme.txt"), 0744U);
  EXPECT_EQ(mode("deep/er/file.bin"), 0744U);
  EXPECT_EQ(mode("setuid-tool"), 0755U);
  EXPECT_EQ(mode("private"), 0700U);
  EXPECT_EQ(mode("from-windows.txt"), 0755U);
}

TEST(ZipExtraction, refuses_an_archive_with_any_entry_leading_outside_and_writes_nothing) {
  const ScratchDir scratch;
  // The absolute name points into the scratch folder, so a wrong write would land where
  // tree(scratch.path()) sees it.
  const std::string absolute = (scratch.path() / "absolute-escape.txt").string();
  const struct {
    const char* name;
    // In "link below a link", a resolves to the folder itself, so ".." from a/b leads one level
    // out. In "file below a link", the file would be written through the link a.
    std::vector<ZipEntry> hostile;
  } cases[] = {
      {"parent folder", {{"../escape.txt", "x", std::nullopt}}},
      {"parent of the parent", {{"a/../../../escape.txt", "x", std::nullopt}}},
      {"backslashes", {{"..\\escape.txt", "x", std::nullopt}}},
      {"absolute name", {{absolute, "x", std::nullopt}}},
      {"drive", {{"C:\\escape.txt", "x", std::nullopt}}},
      {"drive after a step", {{"./C:/escape.txt", "x", std::nullopt}}},
      {"link to a drive after a step", {{"l", "./C:/escape.txt", kLink | 0777}}},
      {"link to the parent", {{"up", "..", kLink | 0777}}},
      {"link to an absolute place", {{"etc", "/etc", kLink | 0777}}},
      {"link that climbs after a step down", {{"l", "docs/../../escape", kLink | 0777}}},
      {"link longer than any path", {{"l", std::string(5000, 'a'), kLink | 0777}}},
      {"link below a link", {{"a", ".", kLink | 0777}, {"a/b", "..", kLink | 0777}}},
      {"file below a link", {{"a", "docs", kLink | 0777}, {"a/escape.txt", "x", std::nullopt}}},
  };
  for (const auto& c : cases) {
    const auto box = scratch / "box";
    const auto folder = box / "folder";
    // box sits one level above folder, so a write that climbs one step out shows up in tree(box).
    fs::create_directories(folder);
    std::vector<ZipEntry> entries{{"first.txt", "harmless", std::nullopt},
                                  {"docs/", "", std::nullopt}};
    entries.insert(entries.end(), c.hostile.begin(), c.hostile.end());
    // The hostile entry sits between harmless ones, so an empty folder afterwards shows that the
    // whole archive is checked before its first entry is written.
    entries.push_back({"last.exe", "harmless", std::nullopt});
    const auto result = extract_zip(make_zip(entries), folder);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().starts_with("invalid Zip archive: "))
        << c.name << ": " << result.error();
    EXPECT_EQ(tree(box), (Strings{"folder"})) << c.name;
    EXPECT_EQ(tree(scratch.path()), (Strings{"box", "box/folder"})) << c.name;
    // Removing box gives each case a fresh, empty folder.
    fs::remove_all(box);
  }
}

// Patches the compression method of the first entry, in its local and its central header.
void set_method(std::vector<std::uint8_t>& zip, std::uint16_t method) {
  // Bytes 8 and 9 hold the method of the local header at the start of the file, little-endian. The
  // scan then finds the first central header by its PK 1 2 signature, patches the method at its
  // offsets 10 and 11, and stops.
  zip[8] = static_cast<std::uint8_t>(method & 0xFF);
  zip[9] = static_cast<std::uint8_t>(method >> 8);
  for (std::size_t i = 0; i + 4 <= zip.size(); ++i) {
    if (zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 1 && zip[i + 3] == 2) {
      zip[i + 10] = static_cast<std::uint8_t>(method & 0xFF);
      zip[i + 11] = static_cast<std::uint8_t>(method >> 8);
      return;
    }
  }
}

TEST(ZipExtraction, reports_damaged_and_unsupported_archives_with_the_readers_detail) {
  const std::string content = "the installer's bytes, stored as they are";
  const auto stored = make_zip({{"setup.exe", content, std::nullopt}}, false);

  auto truncated = stored;
  // Half the archive loses its end, central directory included, and the reader then reports no
  // archive at all.
  truncated.resize(truncated.size() / 2);
  auto corrupted = stored;
  // Data starts after the 30-byte fixed local header, the name (length at bytes 26-27) and the
  // extra field (length at 28-29), both little-endian. With the 9-byte name setup.exe and no extra
  // field, that is 39.
  const std::size_t data_start =
      30 + (stored[26] | stored[27] << 8) + (stored[28] | stored[29] << 8);
  // Flipping one bit of the data leaves the archive readable, but its CRC no longer matches.
  corrupted[data_start + 3] ^= 0x20;  // a byte of the stored data
  auto imploded = stored;
  // Method 6 is implode in the ZIP format, and the reader must report it as unsupported rather
  // than damaged.
  set_method(imploded, 6);
  // The signature alone would pass kind detection, but extraction refuses the bytes that follow
  // it.
  std::vector<std::uint8_t> garbage = bytes_of("PK\x03\x04 and nothing that makes an archive");

  const struct {
    const char* name;
    std::vector<std::uint8_t> archive;
    const char* error;
  } cases[] = {
      {"cut in half", truncated, "invalid Zip archive: Not a zip archive"},
      {"garbage after a local header signature", garbage, "invalid Zip archive: Not a zip archive"},
      {"data changed", corrupted, "invalid Zip archive: CRC error"},
      {"unsupported compression", imploded,
       "unsupported Zip archive: Compression method not supported"},
  };
  for (const auto& c : cases) {
    const ScratchDir scratch;
    const auto result = extract_zip(c.archive, scratch.path());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(ZipExtraction, an_encrypted_entry_is_unsupported) {
  // The archive is made at test time, so the test is skipped where the installed libzip cannot
  // write AES-256 entries.
  if (zip_encryption_method_supported(ZIP_EM_AES_256, 1) == 0) {
    GTEST_SKIP() << "this libzip cannot write AES-encrypted entries";
  }
  const ScratchDir scratch;
  const auto path = scratch / "encrypted.zip";
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE, &error);
  ASSERT_NE(zip, nullptr);
  const std::string content = "secret";
  const auto index =
      zip_file_add(zip, "setup.exe", zip_source_buffer(zip, content.data(), content.size(), 0), 0);
  ASSERT_GE(index, 0);
  ASSERT_EQ(zip_file_set_encryption(zip, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "pw"),
            0);
  ASSERT_EQ(zip_close(zip), 0);
  const auto out = scratch / "out";
  fs::create_directory(out);
  const auto result = extract_zip(bytes_of(read_file(path)), out);
  ASSERT_FALSE(result.has_value());
  // The encrypted entry must be refused as unsupported, not as damaged.
  EXPECT_TRUE(result.error().starts_with("unsupported Zip archive: ")) << result.error();
}

std::uint32_t read32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Reads a little-endian 32-bit value. The top byte is widened to unsigned first, so shifting a
  // byte of 0x80 or more by 24 does not reach the sign bit of int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Adds n to the little-endian value at offset at, wrapping modulo 2^32.
void add32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t n) {
  const std::uint32_t v = read32(b, at) + n;
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The archive as a spanning writer leaves it when it needed one segment only: the marker "PK00"
// first, and every offset counted from the start of the file.
std::vector<std::uint8_t> with_spanned_marker(std::vector<std::uint8_t> zip) {
  // The end-of-central-directory record is at least 22 bytes long. Searching back from there finds
  // its signature (PK 5 6 in file order) even when a comment follows it.
  std::size_t end = zip.size() - 22;
  while (read32(zip, end) != 0x06054b50) --end;
  // The entry count is at +10 of that record, and the central-directory offset at +16.
  const std::size_t entries = zip[end + 10] | zip[end + 11] << 8;
  std::size_t at = read32(zip, end + 16);
  for (std::size_t i = 0; i < entries; ++i) {
    // Each central header's local-header offset, at +42, moves 4 bytes for the prepended marker.
    // The header is 46 bytes plus its name, extra and comment, whose lengths sit at +28, +30 and
    // +32.
    add32(zip, at + 42, 4);
    at += 46 + (zip[at + 28] | zip[at + 29] << 8) + (zip[at + 30] | zip[at + 31] << 8) +
          (zip[at + 32] | zip[at + 33] << 8);
  }
  add32(zip, end + 16, 4);
  // Inserting only after all offsets are patched keeps the positions read above valid.
  zip.insert(zip.begin(), {'P', 'K', '0', '0'});
  return zip;
}

TEST(ZipExtraction, reads_an_archive_that_starts_with_the_spanned_marker) {
  const ScratchDir scratch;
  const auto archive = with_spanned_marker(
      make_zip({{"setup.exe", "installer", std::nullopt}, {"lib/data", "data", std::nullopt}}));
  // package_kind must accept the marker, and extract_zip must follow the shifted offsets to both
  // entries.
  ASSERT_EQ(package_kind(archive), PackageKind::Zip);
  const auto result = extract_zip(archive, scratch.path());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(scratch / "setup.exe"), "installer");
  EXPECT_EQ(read_file(scratch / "lib/data"), "data");
}

TEST(ZipExtraction, duplicate_names_fail_with_the_systems_message) {
  const ScratchDir scratch;
  const auto result =
      extract_zip(make_zip({{"setup.exe", "a", std::nullopt}, {"./setup.exe", "b", std::nullopt}}),
                  scratch.path());
  ASSERT_FALSE(result.has_value());
  // "./setup.exe" names the same file as setup.exe, so the second write finds it already there. 17
  // is EEXIST on Linux, and the first entry's content stays.
  EXPECT_EQ(result.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(scratch / "setup.exe"), "a");
}

TEST(ChooseInstaller, takes_the_first_exact_exe_or_msi_in_listing_order) {
  const struct {
    const char* name;
    Strings listing;
    std::optional<std::string> chosen;
    PackageKind kind;
  } cases[] = {
      {"exe first", {"readme.txt", "setup.exe", "setup.msi"}, "setup.exe", PackageKind::Nsis},
      {"msi first", {"setup.msi", "setup.exe"}, "setup.msi", PackageKind::Msi},
      {"double dot", {"a..exe"}, "a..exe", PackageKind::Nsis},
      {"upper-case extension", {"SETUP.EXE"}, std::nullopt, PackageKind::Nsis},
      {"mixed case", {"setup.Exe", "setup.mSi"}, std::nullopt, PackageKind::Nsis},
      {"name that is only an extension", {".exe", ".msi"}, std::nullopt, PackageKind::Nsis},
      {"another extension after", {"setup.exe.txt", "setup.exe "}, std::nullopt, PackageKind::Nsis},
      {"nothing", {}, std::nullopt, PackageKind::Nsis},
  };
  for (const auto& c : cases) {
    // A name is taken only when it ends in lower-case .exe or .msi with something before the
    // extension, and the first such name in listing order wins: .exe gives Nsis and .msi gives
    // Msi. The kind column is not read where nothing is chosen.
    const auto chosen = choose_installer(c.listing);
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value()) << c.name;
    if (chosen) {
      EXPECT_EQ(chosen->name, *c.chosen) << c.name;
      EXPECT_EQ(chosen->kind, c.kind) << c.name;
    }
  }
}

}  // namespace
}  // namespace orlavie::updater
