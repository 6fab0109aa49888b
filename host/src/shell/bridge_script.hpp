#pragma once
#include <string>
#include <string_view>

namespace orlavie::shell {

// The values written into the bridge script, each as a JSON string.
struct BridgeScriptValues {
  std::string args_encoder;    // how the bridge turns a call's arguments into a request body
  std::string os_name;
  std::string channel_fetch;   // command key of the channel-data fetch command
  std::string invoke_key;
};

inline constexpr std::string_view kArgsEncoder = "bytes-or-json";
inline constexpr std::string_view kChannelFetchCommand = "plugin:__CHANNEL__|fetch";
inline constexpr std::string_view kOsName = "linux";

// The bridge script's template, compiled in from bridge.js.
std::string_view bridge_script_template();

// Replaces every occurrence of each placeholder in `templ` with its value written as a JSON
// string.
std::string render_bridge_script(std::string_view templ, const BridgeScriptValues& values);

}  // namespace orlavie::shell
