// Update signatures, for any signature file, package and announced version, against one real key
// pair made once with minisign (its secret key was not kept). Only the package and trusted comment
// that this key signed are ever accepted, and only for an announced version that names their
// version; a signature or key that is read holds the fields its lines carry; the signed-version
// rule takes the first version field and is stricter only for a comment without one. Every base64
// text read on the way decodes only from its canonical form, and says where it fails.
//
// Input: the announced version, a line feed, the signature file's text (which the harness gives
// in base64, as a manifest carries it) up to an empty line, then the package's bytes. The
// signature file's text is also read as it stands, and as a public-key file.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "updater/base64.hpp"
#include "updater/minisign.hpp"

namespace orlavie::fuzz {
namespace {

// The fixture: the public-key file of the key pair, and what it signed, with its trusted comment,
// once prehashed and once in the legacy form (the seeds hold both signature files).
constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key 3E10C510E2907EC0\n"
    "RWTAfpDiEMUQPvXYzhvxsCBSHG6Rihs/86pp7BDGZ8i3iUq7oOypTTcl\n";
constexpr std::string_view kSignedPackage{
    "MZ\x90\x00 an installer of Orlavie 0.11.0 for the fuzz seeds\n", 55};
constexpr std::string_view kSignedComment =
    "timestamp:1700000000\tfile:Orlavie-0.11.0-installer.exe\tversion:0.11.0";

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0U);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

template <std::size_t... N>
std::string concatenated(const std::array<std::uint8_t, N>&... parts) {
  std::string out;
  (out.append(parts.begin(), parts.end()), ...);
  return out;
}

// "{what} {byte}, offset {offset}." naming a byte of `text` where it stands.
bool names_its_byte(std::string_view error, std::string_view what, std::string_view text) {
  if (!error.starts_with(what) || !error.ends_with('.')) return false;
  unsigned byte = 0;
  std::size_t offset = 0;
  const std::string rest(error.substr(what.size()));
  if (std::sscanf(rest.c_str(), " %u, offset %zu.", &byte, &offset) != 2) return false;
  return offset < text.size() && static_cast<unsigned char>(text[offset]) == byte;
}

void check_base64(std::string_view text) {
  const auto decoded = updater::base64_decode(text);
  if (decoded) {
    require(base64_encode(*decoded) == text, "what decodes is the canonical text of its bytes");
    return;
  }
  const std::string& error = decoded.error();
  require(names_its_byte(error, "Invalid symbol", text) ||
              names_its_byte(error, "Invalid last symbol", text) ||
              error == "Invalid input length: " + std::to_string(text.size()) ||
              error == "Invalid padding",
          "a base64 refusal is one of its four texts, naming a byte where it stands");
}

void check_base64_lines(std::string_view text) {
  InputLines lines(text);
  while (!lines.empty()) check_base64(lines.line());
}

std::optional<std::string_view> first_version_field(std::string_view comment) {
  while (true) {
    const auto tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with("version:")) return field.substr(8);
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

void check_signed_version(std::string_view comment, std::string_view announced) {
  const auto lenient = updater::check_signed_version(comment, announced, false);
  const auto strict = updater::check_signed_version(comment, announced, true);
  if (first_version_field(comment)) {
    require(lenient.has_value() == strict.has_value(),
            "with a version field, the requirement changes nothing");
  } else {
    require(lenient.has_value() && !strict.has_value(),
            "without a version field, only the requirement refuses");
  }
  for (const auto* result : {&lenient, &strict}) {
    if (!*result) require(is_utf8(result->error()), "a refusal is text the page can receive");
  }
  if (announced.find('\t') == std::string_view::npos) {
    const std::string own = "version:" + std::string(announced);
    require(updater::check_signed_version(own, announced, true).has_value(),
            "a version field holding the announced version matches it");
    require(
        updater::check_signed_version("x\t" + own + "\tversion:\t", announced, true).has_value(),
        "only the first version field counts");
  }
}

void check_signature_fields(const updater::MinisignSignature& sig) {
  const std::string file = "untrusted comment: rewritten\n" +
                           base64_encode(concatenated(sig.algorithm, sig.key_id, sig.signature)) +
                           "\ntrusted comment: " + sig.trusted_comment + "\n" +
                           base64_encode(concatenated(sig.global_signature)) + "\n";
  const auto again = updater::read_minisign_signature(base64_encode(file));
  require(again && again->algorithm == sig.algorithm && again->key_id == sig.key_id &&
              again->signature == sig.signature && again->trusted_comment == sig.trusted_comment &&
              again->global_signature == sig.global_signature,
          "a signature holds the fields its lines carry");
}

void check_key_fields(const updater::MinisignPublicKey& key) {
  const std::string file = "untrusted comment: rewritten\n" +
                           base64_encode(concatenated(key.algorithm, key.key_id, key.key)) + "\n";
  const auto again = updater::read_minisign_public_key(base64_encode(file));
  require(again && again->algorithm == key.algorithm && again->key_id == key.key_id &&
              again->key == key.key,
          "a public key holds the fields its line carries");
}

}  // namespace
}  // namespace orlavie::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie;
  using namespace orlavie::fuzz;
  static const std::string public_key = base64_encode(kPublicKeyFile);

  InputLines lines(as_text(data, size));
  const std::string_view announced = lines.line();
  std::string_view rest = lines.rest();
  const auto end = rest.starts_with('\n') ? 0 : rest.find("\n\n");
  const std::string_view file = rest.substr(0, end == std::string_view::npos ? end : end + 1);
  const std::string_view package =
      end == std::string_view::npos ? std::string_view{} : rest.substr(end == 0 ? 1 : end + 2);
  const std::string signature = base64_encode(file);

  check_base64(announced);
  check_base64_lines(file);
  require(updater::base64_decode(base64_encode(package)) == std::string(package),
          "any bytes decode back from their base64 text");

  const auto sig = updater::read_minisign_signature(signature);
  if (sig) check_signature_fields(*sig);
  if (const auto key = updater::read_minisign_public_key(signature)) check_key_fields(*key);
  (void)updater::read_minisign_signature(file);
  (void)updater::read_minisign_public_key(file);

  check_signed_version(announced, announced);
  if (sig) check_signed_version(sig->trusted_comment, announced);

  const std::span bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
  const auto verified =
      updater::verify_update_signature(bytes, public_key, signature, announced, false);
  if (verified) {
    require(package == kSignedPackage && sig && sig->trusted_comment == kSignedComment,
            "only what the key signed is accepted");
    require(updater::check_signed_version(kSignedComment, announced, true).has_value(),
            "only for the version that it was signed for");
  } else {
    require(is_utf8(verified.error()), "a refusal is text the page can receive");
  }
  return 0;
}
