#pragma once
// What the fuzz targets share: their input as text and as lines, and a check that ends the run
// as a crash, so that libFuzzer keeps the input, when a reader breaks what it promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sanitizer/common_interface_defs.h>
#include <nlohmann/json.hpp>

namespace orlavie::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The promise goes out on the sanitizers' report channel, which stays open when the target's own
// standard error is closed (-close_fd_mask=2).
inline void require(bool holds, const char* promise) {
  if (holds) return;
  __sanitizer_report_error_summary((std::string("broken promise: ") + promise).c_str());
  std::abort();
}

// Whether `text` is valid UTF-8, by the JSON writer's own check, which refuses to write any
// other string.
inline bool is_utf8(std::string_view text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// A fuzz input read as fields, one a line, then whatever follows as it is.
class InputLines {
 public:
  explicit InputLines(std::string_view text) : rest_(text) {}

  // The text up to the next line feed, which is dropped; all of the rest when there is none.
  std::string_view line() {
    const auto end = rest_.find('\n');
    const std::string_view out = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
    return out;
  }

  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace orlavie::fuzz
