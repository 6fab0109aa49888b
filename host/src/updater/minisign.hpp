#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace orlavie::updater {

inline constexpr std::string_view kInvalidMinisignEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedSignatureAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kDifferentSigningKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kSignatureVerificationFailed =
    "The signature verification failed";

// A minisign public key: the second line of the key file, decoded.
struct MinisignPublicKey {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A minisign signature file, read but not yet verified.
struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "Ed": over the data; "ED": over its BLAKE2b-512
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // line 3 without "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the base64 text of a minisign public-key file (a comment line, then the key's line).
std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view base64);

// Reads the base64 text of a minisign signature file: an untrusted comment, the signature line,
// "trusted comment: " with the trusted comment, the global signature line. Lines end in LF or
// CRLF; lines after the fourth are ignored.
std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view base64);

// Checks the version that the trusted comment names (its first TAB-separated field that begins
// "version:") against the version the update service announced.
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view announced_version,
                                                      bool require_signed_version);

// Verifies a downloaded package against the updater's public key and the release's signature:
// the key, the signature's structure, the key ids (before any Ed25519 work), the signature over
// the data (or its BLAKE2b-512 digest), the global signature over the signature and the trusted
// comment, then the signed version. The first failure's text is the error.
std::expected<void, std::string> verify_update_signature(std::span<const std::uint8_t> data,
                                                         std::string_view pubkey_base64,
                                                         std::string_view signature_base64,
                                                         std::string_view announced_version,
                                                         bool require_signed_version);

}  // namespace orlavie::updater
