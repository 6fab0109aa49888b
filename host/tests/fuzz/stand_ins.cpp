// Stand-ins for the fuzz build, which links the readers of outside input without the platform
// layer and without the application around them. Their object files refer to four functions
// that live there: the random source (the file server's nonces), the script call into the web
// view, and the two application functions behind application_gate(). Only these are defined
// here, and only for the fuzz targets.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/platform.hpp"
#include "platform/window.hpp"
#include "shell/application.hpp"

namespace orlavie {
namespace {

// The fuzz targets drive the gate through a Gate of their own and never reach the application
// or the web view; a call that does anyway is a fault of the target.
[[noreturn]] void unreachable_in_fuzz_build(const char* what) {
  std::fprintf(stderr, "%s is not available in the fuzz build\n", what);
  std::abort();
}

}  // namespace

// A fixed generator (SplitMix64) in place of the operating system's: nonces only need to differ
// from one another, and a fixed sequence lets a crashing input replay exactly.
void platform::fill_random(std::span<std::uint8_t> out) {
  static std::uint64_t state = 0;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (std::size_t j = 0; j < 8 && i + j < out.size(); ++j) {
      out[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
    }
  }
}

void platform::evaluate_in_main_webview(std::string /*script*/) {
  unreachable_in_fuzz_build("evaluate_in_main_webview");
}

std::optional<bool> shell::Application::hand_to_plugin(std::string_view /*plugin_name*/,
                                                       PluginCall& /*call*/) {
  unreachable_in_fuzz_build("Application::hand_to_plugin");
}

bool shell::Application::handle_app_command(IpcCall& /*call*/, Responder& /*responder*/) {
  unreachable_in_fuzz_build("Application::handle_app_command");
}

}  // namespace orlavie
