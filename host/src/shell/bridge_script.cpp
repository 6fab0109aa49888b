/*
 * Fills the bridge script's template by replacing each of four placeholders with its value written
 * as a JSON string literal, so every value lands in the script already quoted and escaped.
 */
#include "shell/bridge_script.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace orlavie::shell {

std::string render_bridge_script(std::string_view templ, const BridgeScriptValues& values) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> replacements{{
      {"__ORLAVIE_ARGS_ENCODER__", &values.args_encoder},
      {"__ORLAVIE_OS_NAME__", &values.os_name},
      {"__ORLAVIE_CHANNEL_FETCH__", &values.channel_fetch},
      {"__ORLAVIE_INVOKE_KEY__", &values.invoke_key},
  }};
  std::string out(templ);
  for (const auto& [placeholder, value] : replacements) {
    const std::string json = nlohmann::json(*value).dump();
    // The search resumes just past the inserted text, so a value that contains this placeholder is
    // not replaced again by this pass.
    for (auto pos = out.find(placeholder); pos != std::string::npos;
         pos = out.find(placeholder, pos + json.size())) {
      out.replace(pos, placeholder.size(), json);
    }
  }
  return out;
}

}  // namespace orlavie::shell
