#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orlavie::shell {

inline constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Z85 (ZeroMQ's base-85): each group of four bytes, read big-endian, becomes five characters.
// The length must be a multiple of four; the caller guarantees it.
std::string z85_encode(std::span<const std::uint8_t> bytes);

// A fresh invoke key: 16 bytes from the operating system's secure random source, in Z85.
std::string draw_invoke_key();

}  // namespace orlavie::shell
