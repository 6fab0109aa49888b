// Outside JSON (a page's arguments, the update service's answers), for any text: what is read can
// be copied, compared, written and read again, which all recurse once per level of nesting.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "shell/json_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie::fuzz;
  const auto text = as_text(data, size);
  const auto value = orlavie::shell::parse_outside_json(text);
  if (!value) {
    require(!value.error().empty(), "a refusal says why");
    return 0;
  }
  require(!orlavie::shell::json_nesting_exceeds(text), "nothing nested too deeply is read");
  const nlohmann::json copy = *value;
  require(copy == *value, "a copy equals what was read");
  const std::string written = value->dump();
  require(orlavie::shell::parse_outside_json(written).has_value(),
          "what was read is read again once written");
  return 0;
}
