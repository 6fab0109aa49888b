/*
 * Names the operating system and processor for the build, chosen at compile time; other processors
 * fail to compile.
 */
#include "platform/platform.hpp"

namespace orlavie::platform {

std::string_view os_name() {
  return "linux";
}

std::string_view arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
#error "no update service name for this processor"
#endif
}

}  // namespace orlavie::platform
