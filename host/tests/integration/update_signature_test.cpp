// Update signatures: real minisign key pairs and signatures made at test time, in the prehashed
// ("ED") and legacy ("Ed") forms, checked against every way a signature can be wrong; and the
// signed-version rule of the trusted comment.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "update_test_support.hpp"
#include "updater/base64.hpp"
#include "updater/minisign.hpp"

namespace orlavie::updater {
namespace {

using update_test::base64_encode;
using update_test::read_file;
using update_test::run_program;
using update_test::ScratchDir;
using update_test::write_file;

// An expected error equal to kOk marks a case that must verify, because the case loop below tells
// accepted cases apart by an empty error text.
const std::string kOk;  // accepted

// The secret key is kept as a path because minisign signs from the file, while the public key is
// kept as text, which the tests base64-encode to make the pubkey argument.
struct KeyPair {
  std::string secret_key_path;
  std::string public_key_file;  // the .pub file's text
};

// Two key pairs are made once for the whole suite and shared by both tests in it; every file any
// test writes lives under scratch_.
class UpdateSignature : public ::testing::Test {
 protected:
  // scratch_ must exist before the keys are made, because make_key_pair and sign build all their
  // paths under it; the second key gives the "another key" cases a key id that differs from
  // key_a_'s.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<ScratchDir>();
    key_a_ = make_key_pair("a");
    key_b_ = make_key_pair("b");
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  // Runs minisign -G with -W, so the secret key has no password and later signing needs no input,
  // and -f, so an existing file is overwritten; a failed run is reported by EXPECT_EQ but the test
  // goes on.
  static KeyPair make_key_pair(const std::string& name) {
    const auto pub = *scratch_ / (name + ".pub");
    const auto key = *scratch_ / (name + ".key");
    EXPECT_EQ(run_program({"minisign", "-G", "-f", "-W", "-p", pub.string(), "-s", key.string()}),
              0);
    return {key.string(), read_file(pub)};
  }

  // The signature file that minisign writes for `data`.
  static std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy,
                          const KeyPair& key = key_a_) {
    // Static and shared across the suite, so each call writes to a new file (package-1, package-2,
    // ...) and never overwrites a package signed earlier.
    static int counter = 0;
    const auto file = *scratch_ / ("package-" + std::to_string(++counter));
    const auto sig = file.string() + ".minisig";
    write_file(file, data);
    // -x names the signature file and -t sets the trusted comment; the -l flag added below asks
    // for a legacy signature, whose algorithm bytes are "Ed" rather than "ED".
    std::vector<std::string> args{"minisign", "-S", "-s", key.secret_key_path, "-m", file.string(),
                                  "-x",       sig,  "-t", trusted_comment};
    if (legacy) args.emplace_back("-l");
    EXPECT_EQ(run_program(args), 0);
    // The signature file has four lines: the untrusted comment, the base64 signature line, the
    // trusted comment line and the global signature; the helpers below address them by index.
    return read_file(sig);
  }

  // Static inline members, so one scratch folder and one pair of keys serve every test of the
  // suite.
  static inline std::unique_ptr<ScratchDir> scratch_;
  static inline KeyPair key_a_;
  static inline KeyPair key_b_;
};

// Splits on '\n' and drops it, so "a\nb\n" gives {"a", "b"}, "a\n\nb" gives {"a", "", "b"}, and a
// '\r' before '\n' stays at the end of its line; empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The ending follows every line, the last one included, so join_lines(lines_of(x)) gives x back
// for text that ends in a line break.
std::string join_lines(const std::vector<std::string>& lines, const std::string& ending = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + ending;
  return out;
}

// The signature file with the algorithm bytes of its signature line replaced.
std::string with_algorithm(const std::string& sig_file, const std::string& algorithm) {
  // Decodes the second line, overwrites its first two bytes (the algorithm id) and encodes it
  // again, so the length stays the same and only the algorithm check or the verification can
  // object; it also works on a .pub file, whose second line is the key line. The file must have a
  // second line that decodes.
  auto lines = lines_of(sig_file);
  auto decoded = *base64_decode(lines[1]);
  decoded.replace(0, 2, algorithm);
  lines[1] = base64_encode(decoded);
  return join_lines(lines);
}

// index must name an existing line; every other line is kept and the result ends in a line break.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  auto lines = lines_of(file);
  lines[index] = line;
  return join_lines(lines);
}

// resize cuts the file to its first count lines; a larger count would add empty lines.
std::string first_lines(const std::string& file, std::size_t count) {
  auto lines = lines_of(file);
  lines.resize(count);
  return join_lines(lines);
}

// The shared end of the error text for input that decodes from base64 but is not UTF-8; the two
// cases that use it prefix it with the offending base64 text.
const std::string kUndecodableTail =
    " could not be decoded, please check if it is a valid base64 string. The signature must be "
    "the contents of the release's \".sig\" file, as a string.";

// Each case runs verify_update_signature once; an accepted case must give a value, and a refused
// case must give exactly its listed error text.
TEST_F(UpdateSignature, accepts_real_signatures_and_refuses_every_kind_of_wrong_one) {
  const std::string data = "MZ the installer package \x01\x02\x03 with some bytes";
  // Same length as data, differing in one byte, so only the signature check can catch it.
  const std::string tampered = "MZ the installer package \x01\x02\x04 with some bytes";
  const std::string pub = base64_encode(key_a_.public_key_file);
  const std::string other_pub = base64_encode(key_b_.public_key_file);

  // All signatures cover the same bytes except empty_package; they differ in form (prehashed or
  // legacy), in trusted comment and, for by_other_key, in key.
  const std::string prehashed = sign(data, "timestamp:1700000000", false);
  const std::string legacy = sign(data, "timestamp:1700000000", true);
  const std::string versioned = sign(data, "timestamp:1700000000\tversion:v0.11.0", false);
  // The first version field names 0.11.1, so against the announced 0.11.0 the check fails even
  // though a later field matches.
  const std::string two_versions = sign(data, "version:0.11.1\tversion:0.11.0", false);
  // Signed only so that its trusted comment line can be put over prehashed's in swapped_comment;
  // the signed version 0.12.0 matches that case's announced version, so only the global signature
  // can reject it.
  const std::string other_comment = sign(data, "timestamp:1\tversion:0.12.0", false);
  const std::string by_other_key = sign(data, "timestamp:1700000000", false, key_b_);
  const std::string empty_package = sign("", "timestamp:1700000000", true);
  // Confirms the fixtures are of the intended forms, so that the cases named prehashed and legacy
  // really exercise both algorithms.
  ASSERT_EQ(base64_decode(lines_of(prehashed)[1])->substr(0, 2), "ED");
  ASSERT_EQ(base64_decode(lines_of(legacy)[1])->substr(0, 2), "Ed");

  // The trusted comment of another signature by the same key, with this signature's bytes.
  const std::string swapped_comment = with_line(prehashed, 2, lines_of(other_comment)[2]);
  // The base64 signature line of the prehashed signature, cut or shortened by the encoding cases
  // below.
  const std::string sig_line = lines_of(prehashed)[1];

  // announced is the version the endpoint reported; require_version demands a version field in the
  // trusted comment; signature and pubkey are passed as base64 text, exactly as listed.
  const struct {
    const char* name;
    std::string data;
    std::string pubkey;
    std::string signature;  // base64 of the signature file
    std::string announced;
    bool require_version;
    std::string error;
  } cases[] = {
      {"prehashed signature", data, pub, base64_encode(prehashed), "0.11.0", false, kOk},
      {"legacy signature", data, pub, base64_encode(legacy), "0.11.0", false, kOk},
      {"signed version with a v", data, pub, base64_encode(versioned), "0.11.0", false, kOk},
      {"signed version, required", data, pub, base64_encode(versioned), "0.11.0", true, kOk},
      {"empty package", "", pub, base64_encode(empty_package), "0.11.0", false, kOk},
      {"CRLF line ends", data, pub, base64_encode(join_lines(lines_of(prehashed), "\r\n")),
       "0.11.0", false, kOk},
      {"lines after the fourth", data, pub, base64_encode(prehashed + "more text\nand more\n"),
       "0.11.0", false, kOk},
      {"no final line end", data, pub, base64_encode(prehashed.substr(0, prehashed.size() - 1)),
       "0.11.0", false, kOk},
      {"CRLF public key", data, base64_encode(join_lines(lines_of(key_a_.public_key_file), "\r\n")),
       base64_encode(prehashed), "0.11.0", false, kOk},

      {"tampered data, prehashed", tampered, pub, base64_encode(prehashed), "0.11.0", false,
       "The signature verification failed"},
      {"tampered data, legacy", tampered, pub, base64_encode(legacy), "0.11.0", false,
       "The signature verification failed"},
      {"swapped trusted comment", data, pub, base64_encode(swapped_comment), "0.12.0", false,
       "The signature verification failed"},
      {"legacy bytes declared prehashed", data, pub, base64_encode(with_algorithm(legacy, "ED")),
       "0.11.0", false, "The signature verification failed"},
      {"another key", data, other_pub, base64_encode(prehashed), "0.11.0", false,
       "The signature was created with a different key than the one provided"},
      // The key ids are compared before any signature is computed.
      {"another key and tampered data", tampered, pub, base64_encode(by_other_key), "0.11.0", false,
       "The signature was created with a different key than the one provided"},
      {"unknown signature algorithm", data, pub, base64_encode(with_algorithm(prehashed, "Ex")),
       "0.11.0", false, "This signature algorithm is not supported by this implementation"},
      {"lower-case algorithm", data, pub, base64_encode(with_algorithm(prehashed, "ed")), "0.11.0",
       false, "This signature algorithm is not supported by this implementation"},
      {"unknown key algorithm", data, base64_encode(with_algorithm(key_a_.public_key_file, "Eb")),
       base64_encode(prehashed), "0.11.0", false,
       "This signature algorithm is not supported by this implementation"},

      {"version mismatch", data, pub, base64_encode(versioned), "0.11.1", false,
       "The update was signed for version v0.11.0 but the update endpoint announced version "
       "0.11.1. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"only the first version field counts", data, pub, base64_encode(two_versions), "0.11.0",
       false,
       "The update was signed for version 0.11.1 but the update endpoint announced version "
       "0.11.0. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"no version while one is required", data, pub, base64_encode(prehashed), "0.11.0", true,
       "The update signature does not name the version it was signed for, and this updater "
       "requires it. The release must be signed again with its version in the trusted comment."},

      {"one line only", data, pub, base64_encode(first_lines(prehashed, 1)), "0.11.0", false,
       "Invalid encoding in minisign data"},
      {"three lines only", data, pub, base64_encode(first_lines(prehashed, 3)), "0.11.0", false,
       "Invalid encoding in minisign data"},
      {"empty signature", data, pub, "", "0.11.0", false, "Invalid encoding in minisign data"},
      {"signature line one byte short", data, pub,
       base64_encode(with_line(prehashed, 1, base64_encode(base64_decode(sig_line)->substr(1)))),
       "0.11.0", false, "Invalid encoding in minisign data"},
      {"signature line not base64", data, pub,
       base64_encode(with_line(prehashed, 1, sig_line.substr(0, sig_line.size() - 1))), "0.11.0",
       false, "Invalid encoding in minisign data"},
      {"global signature cut", data, pub,
       base64_encode(with_line(prehashed, 3, lines_of(prehashed)[3].substr(4))), "0.11.0", false,
       "Invalid encoding in minisign data"},
      {"no trusted comment prefix", data, pub,
       base64_encode(with_line(prehashed, 2, "trusted comment:timestamp:1700000000")), "0.11.0",
       false, "Invalid encoding in minisign data"},
      {"public key without its key line", data,
       base64_encode(first_lines(key_a_.public_key_file, 1)), base64_encode(prehashed), "0.11.0",
       false, "Invalid encoding in minisign data"},

      {"signature with a line break", data, pub, base64_encode(prehashed) + "\n", "0.11.0", false,
       "Invalid symbol 10, offset " + std::to_string(base64_encode(prehashed).size()) + "."},
      {"signature of bad length", data, pub, base64_encode("abc") + "A", "0.11.0", false,
       "Invalid input length: 5"},
      {"signature without padding", data, pub, "YWI", "0.11.0", false, "Invalid padding"},
      {"signature with a second spelling", data, pub, "YWJ=", "0.11.0", false,
       "Invalid last symbol 74, offset 2."},
      {"public key not base64", data, "RWT*", base64_encode(prehashed), "0.11.0", false,
       "Invalid symbol 42, offset 3."},
      {"signature not UTF-8", data, pub, base64_encode("\xff\xfe"), "0.11.0", false,
       "The signature " + base64_encode("\xff\xfe") + kUndecodableTail},
      {"public key not UTF-8", data, base64_encode("\xc3"), base64_encode(prehashed), "0.11.0",
       false, "The signature " + base64_encode("\xc3") + kUndecodableTail},
  };
  // bytes_of turns the case's data into the byte form that verify_update_signature takes.
  for (const auto& c : cases) {
    const auto bytes = update_test::bytes_of(c.data);
    const auto result =
        verify_update_signature(bytes, c.pubkey, c.signature, c.announced, c.require_version);
    // The message after EXPECT_TRUE is built only when the check fails, so result.error() is read
    // only when there is no value.
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      // ASSERT stops the test at the first case that is wrongly accepted, because the line below
      // can read error() only when there is no value.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

// minisign itself must accept a signature made by sign, and verify_update_signature must then
// accept it with a version required.
TEST_F(UpdateSignature, real_minisign_accepts_what_the_tests_call_valid) {
  // The fixtures themselves are checked by minisign, so a case that passes above is no artefact
  // of the test's own editing.
  const std::string data = "installer bytes";
  const auto file = *scratch_ / "checked";
  write_file(file, data);
  // sign writes its own package-N copy of the same bytes, so the signature also fits the file
  // "checked".
  const auto sig = sign(data, "timestamp:1\tversion:1.0.0", false);
  // minisign -V reads the signature from the message file's name plus ".minisig", which is why it
  // is written under this name.
  write_file(*scratch_ / "checked.minisig", sig);
  write_file(*scratch_ / "checked.pub", key_a_.public_key_file);
  EXPECT_EQ(run_program({"minisign", "-V", "-q", "-p", (*scratch_ / "checked.pub").string(), "-m",
                         file.string()}),
            0);
  // The trusted comment names version 1.0.0, equal to the announced version, so the required
  // version is found and matches.
  EXPECT_TRUE(verify_update_signature(update_test::bytes_of(data),
                                      base64_encode(key_a_.public_key_file), base64_encode(sig),
                                      "1.0.0", true));
}

// Calls check_signed_version directly on trusted comment text. Leading v's are dropped on both
// sides only when the rest parses as a version ("vv0.11.0" and "v0.11.0" both become 0.11.0),
// while "vnightly" keeps its v and so differs from "nightly". A field counts only if it starts
// with "version:", so "xversion:" is ignored. The mismatch text quotes the signed field as
// written.
TEST(SignedVersion, compares_the_first_version_field_with_the_announced_version) {
  const std::string mismatch_head = "The update was signed for version ";
  const struct {
    const char* name;
    const char* comment;
    const char* announced;
    bool required;
    const char* signed_text;  // nullptr: accepted; otherwise the S of the mismatch text
  } cases[] = {
      {"equal", "version:0.11.0", "0.11.0", false, nullptr},
      {"after a time stamp", "timestamp:1700000000\tversion:v0.11.0", "0.11.0", false, nullptr},
      {"every leading v is dropped on both sides", "version:vv0.11.0", "v0.11.0", false, nullptr},
      {"pre-release and build equal", "version:1.0.0-rc.1+b7", "1.0.0-rc.1+b7", false, nullptr},
      {"no version field", "timestamp:1700000000", "0.11.0", false, nullptr},
      {"a field that only contains version:", "xversion:9.9.9\tfile:a", "0.11.0", false, nullptr},
      {"text that is no version, equal", "version:nightly-7", "nightly-7", false, nullptr},

      {"only the first version field counts", "version:0.11.1\tversion:0.11.0", "0.11.0", false,
       "0.11.1"},
      {"build metadata differs", "version:0.11.0+b1", "0.11.0", false, "0.11.0+b1"},
      {"pre-release differs", "version:0.11.0-rc.1", "0.11.0", false, "0.11.0-rc.1"},
      {"empty version field", "version:", "0.11.0", false, ""},
      {"text that is no version keeps its v", "version:vnightly", "nightly", false, "vnightly"},
      {"one side no version", "version:0.11", "0.11.0", false, "0.11"},
  };
  // Each refused case must give the whole mismatch text, with c.signed_text and c.announced placed
  // in it.
  for (const auto& c : cases) {
    const auto result = check_signed_version(c.comment, c.announced, c.required);
    if (c.signed_text == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), mismatch_head + c.signed_text +
                                    " but the update endpoint announced version " + c.announced +
                                    ". The endpoint response may have been tampered with to "
                                    "force installing a different release.")
          << c.name;
    }
  }
  // With a version required, a comment without a version field is refused, and a matching field is
  // accepted.
  EXPECT_FALSE(check_signed_version("timestamp:1", "0.11.0", true).has_value());
  EXPECT_TRUE(check_signed_version("version:0.11.0", "0.11.0", true).has_value());
}

}  // namespace
}  // namespace orlavie::updater
