#pragma once
// The Windows rules for splitting a command line into arguments: portable code, used where an
// installer's command line is started on a system that takes an argument vector.

#include <string>
#include <string_view>
#include <vector>

namespace orlavie::platform {

// Splits `command_line` as a Windows program's start-up code does for the arguments after the
// program name: spaces and TABs separate arguments outside double quotes; a double quote toggles
// quoting; inside quotes two double quotes give one and quoting goes on; 2n backslashes before a
// double quote give n backslashes and the quote toggles, 2n+1 give n backslashes and a literal
// double quote; other backslashes are literal. A pair of quotes with nothing between gives an
// empty argument.
std::vector<std::string> split_windows_command_line(std::string_view command_line);

}  // namespace orlavie::platform
