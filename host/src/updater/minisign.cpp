/*
 * Reads minisign public-key and signature files, each given as base64 of the whole file's text,
 * and verifies a downloaded package against them with libsodium. decode_file_text turns the outer
 * base64 into UTF-8 text, first_lines splits that text into lines, and decode_line decodes the
 * lines that hold fixed-size binary. verify_update_signature runs its checks in a fixed order: the
 * key, the signature's structure, matching key ids, Ed25519 over the data or its BLAKE2b-512
 * digest, the global signature over the signature and the trusted comment, and finally the signed
 * version. Each stage stops at its first error and returns that error's text.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "shell/utf8.hpp"
#include "updater/base64.hpp"
#include "updater/semver.hpp"

namespace orlavie::updater {
namespace {

constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";
// A decoded key line is a 2-byte algorithm, an 8-byte key id and a 32-byte Ed25519 key: 42 bytes
// in all.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
// A decoded signature line is a 2-byte algorithm, an 8-byte key id and a 64-byte Ed25519
// signature: 74 bytes.
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;

// The message quotes the caller's whole base64 input. It goes through utf8_lossy so that odd bytes
// cannot break the text.
std::string undecodable(std::string_view base64) {
  return "The signature " + shell::utf8_lossy(std::string(base64)) +
         " could not be decoded, please check if it is a valid base64 string. The signature "
         "must be the contents of the release's \".sig\" file, as a string.";
}

// The base64 text of a minisign file, decoded to its UTF-8 text.
std::expected<std::string, std::string> decode_file_text(std::string_view base64) {
  // An error from base64_decode is passed on unchanged.
  auto text = base64_decode(base64);
  if (!text) return std::unexpected(text.error());
  if (!shell::is_valid_utf8(*text)) return std::unexpected(undecodable(base64));
  return text;
}

// The first `wanted` lines of `text`. A line ends at LF; a CR right before the LF belongs to the
// line ending. A last line without LF counts; the empty rest after a final LF does not.
std::vector<std::string_view> first_lines(std::string_view text, std::size_t wanted) {
  std::vector<std::string_view> lines;
  // The loop stops once `wanted` lines are collected, so later lines are never looked at, even
  // malformed ones. Example: "a\r\nb\n" with wanted 4 gives "a" and "b", and the loop ends because
  // nothing is left after the final LF.
  while (!text.empty() && lines.size() < wanted) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A CR on a last line that has no LF stays part of that line.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A line holding base64 of exactly `size` bytes.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decode_line(std::string_view line) {
  const auto bytes = base64_decode(line);
  // Bad base64 and a wrong length give the same generic encoding error. Example: a signature line
  // that decodes to 73 bytes is refused.
  if (!bytes || bytes->size() != N) return std::unexpected(std::string(kInvalidMinisignEncoding));
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

// Only "Ed" (signed over the raw data) and "ED" (signed over its BLAKE2b-512 digest) pass. Any
// other first byte is refused.
bool supported_algorithm(std::span<const std::uint8_t, 2> algorithm) {
  return algorithm[0] == 'E' && (algorithm[1] == 'd' || algorithm[1] == 'D');
}

// Copies exactly N bytes. Every caller passes a subspan of length N.
template <std::size_t N>
void copy_bytes(std::span<const std::uint8_t> from, std::array<std::uint8_t, N>& to) {
  std::copy_n(from.begin(), N, to.begin());
}

// The function-local static makes only the first call run sodium_init. Later calls do nothing.
void initialise_sodium() {
  // Verification itself draws no random bytes, so a random source that libsodium cannot set up
  // is no reason to refuse an update; the call only selects the fastest implementations.
  [[maybe_unused]] static const int initialised = sodium_init();
}

}  // namespace

std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view base64) {
  auto text = decode_file_text(base64);
  if (!text) return std::unexpected(text.error());
  const auto lines = first_lines(*text, 2);
  if (lines.size() < 2) return std::unexpected(std::string(kInvalidMinisignEncoding));
  const auto bytes = decode_line<kPublicKeyBytes>(lines[1]);
  if (!bytes) return std::unexpected(bytes.error());
  const std::span<const std::uint8_t> all(*bytes);
  MinisignPublicKey key;
  copy_bytes(all.subspan(0, 2), key.algorithm);
  if (!supported_algorithm(key.algorithm)) {
    return std::unexpected(std::string(kUnsupportedSignatureAlgorithm));
  }
  copy_bytes(all.subspan(2, 8), key.key_id);
  copy_bytes(all.subspan(10, 32), key.key);
  return key;
}

// Structure is checked before the algorithm. A file with an unknown algorithm but no global
// signature line therefore reports an invalid encoding, not an unsupported algorithm.
std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view base64) {
  auto text = decode_file_text(base64);
  if (!text) return std::unexpected(text.error());
  const auto lines = first_lines(*text, 4);
  const auto invalid = [] { return std::unexpected(std::string(kInvalidMinisignEncoding)); };
  if (lines.size() < 2) return invalid();
  const auto signature_line = decode_line<kSignatureLineBytes>(lines[1]);
  if (!signature_line || lines.size() < 4) return invalid();
  const auto global = decode_line<64>(lines[3]);
  // The prefix comparison is exact and case-sensitive.
  if (!global || !lines[2].starts_with(kTrustedCommentPrefix)) return invalid();

  const std::span<const std::uint8_t> all(*signature_line);
  MinisignSignature sig;
  copy_bytes(all.subspan(0, 2), sig.algorithm);
  if (!supported_algorithm(sig.algorithm)) {
    return std::unexpected(std::string(kUnsupportedSignatureAlgorithm));
  }
  copy_bytes(all.subspan(2, 8), sig.key_id);
  copy_bytes(all.subspan(10, 64), sig.signature);
  // A CR before the line's LF was already removed by first_lines, so it is not part of the
  // comment.
  sig.trusted_comment = lines[2].substr(kTrustedCommentPrefix.size());
  sig.global_signature = *global;
  return sig;
}

std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view announced_version,
                                                      bool require_signed_version) {
  std::optional<std::string_view> signed_version;
  std::string_view rest = trusted_comment;
  // Only the first field starting with "version:" is used. Example:
  // "timestamp:0\tfile:app.zip\tversion:1.2.0" yields "1.2.0" from the third field.
  while (true) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with(kVersionField)) {
      signed_version = field.substr(kVersionField.size());
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    // When the comment has no version field, the result depends only on require_signed_version.
    if (!require_signed_version) return {};
    return std::unexpected(
        "The update signature does not name the version it was signed for, and this updater "
        "requires it. The release must be signed again with its version in the trusted comment.");
  }

  // Strips any number of leading 'v's, so "v1.2.0" and "1.2.0" compare equal.
  const auto without_v = [](std::string_view v) {
    while (v.starts_with('v')) v.remove_prefix(1);
    return v;
  };
  const auto s = parse_semver(without_v(*signed_version));
  const auto a = parse_semver(without_v(announced_version));
  // When both versions parse as semver, all five parts must match, build metadata included.
  // Otherwise the raw strings, 'v's and all, must be identical. Example: "nightly" matches only
  // "nightly".
  const bool match = s && a ? s->major == a->major && s->minor == a->minor &&
                                  s->patch == a->patch && s->pre == a->pre && s->build == a->build
                            : *signed_version == announced_version;
  if (match) return {};
  return std::unexpected(
      "The update was signed for version " + shell::utf8_lossy(std::string(*signed_version)) +
      " but the update endpoint announced version " +
      shell::utf8_lossy(std::string(announced_version)) +
      ". The endpoint response may have been tampered with to force installing a different "
      "release.");
}

std::expected<void, std::string> verify_update_signature(std::span<const std::uint8_t> data,
                                                         std::string_view pubkey_base64,
                                                         std::string_view signature_base64,
                                                         std::string_view announced_version,
                                                         bool require_signed_version) {
  const auto key = read_minisign_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());
  const auto sig = read_minisign_signature(signature_base64);
  if (!sig) return std::unexpected(sig.error());
  // Key ids are compared first, so the wrong key reports kDifferentSigningKey rather than the
  // generic verification failure.
  if (sig->key_id != key->key_id) return std::unexpected(std::string(kDifferentSigningKey));

  initialise_sodium();
  // libsodium reads the message through its pointer even when it is empty.
  static constexpr std::uint8_t kNothing = 0;
  const std::uint8_t* message = data.empty() ? &kNothing : data.data();
  std::size_t message_size = data.size();
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  // For the prehashed "ED" form, the data is first hashed to a 64-byte unkeyed BLAKE2b digest, and
  // that digest becomes the message that is checked.
  if (sig->algorithm[1] == 'D') {
    if (crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0) != 0) {
      return std::unexpected(std::string(kSignatureVerificationFailed));
    }
    message = digest.data();
    message_size = digest.size();
  }
  if (crypto_sign_verify_detached(sig->signature.data(), message, message_size, key->key.data()) !=
      0) {
    return std::unexpected(std::string(kSignatureVerificationFailed));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment text. The
  // comment, and the version in it, cannot be changed without breaking this check.
  std::vector<std::uint8_t> signed_comment(sig->signature.begin(), sig->signature.end());
  signed_comment.insert(signed_comment.end(), sig->trusted_comment.begin(),
                        sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key->key.data()) != 0) {
    return std::unexpected(std::string(kSignatureVerificationFailed));
  }
  // The version check runs only after both signatures have passed, so the version it reads comes
  // from a signed comment.
  return check_signed_version(sig->trusted_comment, announced_version, require_signed_version);
}

}  // namespace orlavie::updater
