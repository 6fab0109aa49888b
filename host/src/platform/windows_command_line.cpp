/*
 * Splits a command line into arguments in one left-to-right scan. Blanks between arguments are
 * skipped, then characters are gathered into one argument until a blank outside quotes. Backslash
 * runs and double quotes are handled as they come, and the quoting state lasts only for the
 * argument being read.
 */
#include "platform/windows_command_line.hpp"

namespace orlavie::platform {

std::vector<std::string> split_windows_command_line(std::string_view command_line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = command_line.size();
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (i < n && blank(command_line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(command_line[i]))) {
      const char c = command_line[i];
      if (c == '\\') {
        std::size_t backslashes = 0;
        while (i < n && command_line[i] == '\\') {
          ++backslashes;
          ++i;
        }
        // Example: three backslashes then a quote append one backslash and a literal quote; four
        // append two backslashes and leave the quote to toggle quoting.
        if (i < n && command_line[i] == '"') {
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // With an even count the quote is left for the next turn, which toggles quoting.
        } else {
          arg.append(backslashes, '\\');
        }
      } else if (c == '"') {
        if (quoted && i + 1 < n && command_line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(c);
        ++i;
      }
    }
    // An argument is pushed even when nothing was appended, so "" on its own gives one empty
    // argument; a "b c" d gives a, b c and d.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace orlavie::platform
