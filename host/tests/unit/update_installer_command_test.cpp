// The installers' command lines: the Windows splitting rules, the NSIS and MSI escaping (each
// checked by splitting its output again), the parameter lists per install mode and restart flag,
// and the msiexec program.
#include "updater/installer_command.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows_command_line.hpp"

namespace orlavie::updater {
namespace {

using platform::split_windows_command_line;
using Strings = std::vector<std::string>;

// Backslashes count only before a quote: 2n of them give n and the quote opens or closes quoting,
// while 2n+1 give n and a literal quote. Inside quotes, a doubled quote gives one quote and
// quoting goes on, which is why a"b"" c d stays one argument. Only blanks and tabs separate
// arguments; a newline stays inside one, and an empty quoted pair gives an empty argument.
TEST(WindowsCommandLine, splits_by_the_windows_rules) {
  const struct {
    std::string line;
    Strings args;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {R"("abc" d e)", {"abc", "d", "e"}},
      {R"(a\\b d"e f"g h)", {R"(a\\b)", "de fg", "h"}},
      {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
      {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
      {R"(a"b"" c d)", {R"(ab" c d)"}},
      {R"("")", {""}},
      {R"(a "" b)", {"a", "", "b"}},
      {"a\tb", {"a", "b"}},
      {"a\nb", {"a\nb"}},
      {R"(C:\dir\ x)", {R"(C:\dir\)", "x"}},
      {R"("a b)", {"a b"}},
      {R"(a\")", {R"(a")"}},
      {R"(""")", {R"(")"}},
      {R"("""")", {R"(")"}},
      {R"(a""b)", {"ab"}},
      {R"("a""b")", {R"(a"b)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_windows_command_line(c.line), c.args) << c.line;
  }
}

TEST(NsisEscaping, quotes_what_needs_it_and_every_argument_splits_back_unchanged) {
  const struct {
    std::string arg;
    std::string escaped;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"/opt", R"("/opt")"},
      {"--name=a b", R"("--name=a b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(C:/dir\\)", R"("C:/dir\\\\")"},
      {R"(a\\b)", R"(a\\b)"},
      {R"(")", R"(\")"},
      {R"("")", R"(\"\")"},
      {"\xC3\xA9t\xC3\xA9 d'\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9 d'\xC3\xA9t\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_nsis_argument(c.arg), c.escaped) << c.arg;
    // Splitting an escaped argument again must give back exactly the original, as one argument.
    EXPECT_EQ(split_windows_command_line(escape_nsis_argument(c.arg)), Strings{c.arg}) << c.arg;
  }
  // All of them on one line, as the installer receives them after "/ARGS".
  Strings all{"program"};
  for (const auto& c : cases) all.push_back(c.arg);
  // The first launch argument, "program", is never passed on, which is why the expected list
  // starts from all.begin() + 1 after the four flags.
  const auto params = join_arguments(nsis_arguments(InstallMode::Passive, true, all, {}));
  Strings expected{"/P", "/UPDATE", "/R", "/ARGS"};
  expected.insert(expected.end(), all.begin() + 1, all.end());
  EXPECT_EQ(split_windows_command_line(params), expected);
}

// The host's arguments as the relaunched application would see them: msiexec reads the
// property's quoted value (a doubled quote is one quote), the application splits it by the
// Windows rules.
Strings launch_args_back(const std::string& params) {
  // The first split already turns each doubled quote inside the quoted property into one quote, as
  // msiexec does. The second split reads the value the way the application would.
  for (const auto& arg : split_windows_command_line(params)) {
    if (arg.starts_with("LAUNCHAPPARGS=")) {
      return split_windows_command_line(arg.substr(std::string("LAUNCHAPPARGS=").size()));
    }
  }
  // Records a failure and returns an empty list, so the caller's comparison fails as well.
  ADD_FAILURE() << "no LAUNCHAPPARGS in " << params;
  return {};
}

TEST(MsiEscaping, wraps_values_in_doubled_quotes_and_the_application_gets_them_back) {
  const struct {
    std::string arg;
    std::string escaped;
    std::string back;  // what the application receives
  } cases[] = {
      {"plain", "plain", "plain"},
      {"", R"("""")", ""},
      {"a b", R"(""a b"")", "a b"},
      {"--name=a b", R"(--name=""a b"")", "--name=a b"},
      {"-x=1=2 3", R"(-x=""1=2 3"")", "-x=1=2 3"},
      {"x=a b", R"(""x=a b"")", "x=a b"},
      {"-flag b", R"(""-flag b"")", "-flag b"},
      {R"(say "hi")", R"(""say """"hi"""""")", R"(say "hi")"},
      {R"(a"b)", R"(""a""""b"")", R"(a"b)"},
      {R"(-a=b"c)", R"(-a=""b""""c"")", R"(-a=b"c)"},
      {"a\xFF b", "\"\"a\xEF\xBF\xBD b\"\"", "a\xEF\xBF\xBD b"},
      {"a\xFF", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
  };
  Strings all{"program"};
  Strings back;
  for (const auto& c : cases) {
    // Quotes are doubled. A value with a blank is wrapped in doubled quotes, either whole or, when
    // it starts with '-' and has '=', only after the first '=' (-x=""1=2 3""). An empty argument
    // becomes four quotes, which the application reads as one empty argument. The invalid UTF-8
    // byte 0xFF becomes the replacement character EF BF BD.
    EXPECT_EQ(escape_msi_argument(c.arg), c.escaped) << c.arg;
    const auto params = join_arguments(
        msi_arguments(InstallMode::Passive, true, "p.msi", Strings{"program", c.arg}, {}));
    EXPECT_EQ(launch_args_back(params), Strings{c.back}) << c.arg;
    all.push_back(c.arg);
    back.push_back(c.back);
  }
  // All the arguments in one property must come back in order, so the separators between them
  // survive both readings.
  const auto params = join_arguments(msi_arguments(InstallMode::Passive, true, "p.msi", all, {}));
  EXPECT_EQ(launch_args_back(params), back);
  // Backslashes pass through unchanged.
  EXPECT_EQ(escape_msi_argument(R"(C:\dir\)"), R"(C:\dir\)");
  EXPECT_EQ(escape_msi_argument(R"(C:\my dir)"), R"(""C:\my dir"")");
}

TEST(InstallerParameters, follow_the_install_mode_and_the_restart_flag) {
  const Strings none{"C:\\Program Files\\Orlavie\\orlavie-desktop.exe"};
  const Strings two{"C:\\Program Files\\Orlavie\\orlavie-desktop.exe", "--name=a b", ""};
  const Strings extra{"/D=C:\\x", "EXTRA=1"};
  const std::string msi = R"(C:\Temp\Orlavie-0.11.0-updater-AbC123\Orlavie-0.11.0-installer.msi)";
  const struct {
    const char* name;
    InstallMode mode;
    bool restart;
    Strings launch;
    Strings extra;
    std::string nsis;
    std::string msi;
  } cases[] = {
      {"passive, started without arguments",
       InstallMode::Passive,
       true,
       none,
       {},
       "/P /UPDATE /R /ARGS",
       "/i \"" + msi + "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {"quiet",
       InstallMode::Quiet,
       true,
       none,
       {},
       "/S /UPDATE /R /ARGS",
       "/i \"" + msi + "\" /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {"basic UI",
       InstallMode::BasicUi,
       true,
       none,
       {},
       "/UPDATE /ARGS",
       "/i \"" + msi + "\" /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {"two arguments",
       InstallMode::Passive,
       true,
       two,
       {},
       R"(/P /UPDATE /R /ARGS "--name=a b" "")",
       "/i \"" + msi +
           R"(" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--name=""a b"" """"")"},
      {"basic UI with two arguments",
       InstallMode::BasicUi,
       true,
       two,
       {},
       R"(/UPDATE /ARGS "--name=a b" "")",
       "/i \"" + msi +
           R"(" /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--name=""a b"" """"")"},
      {"no restart",
       InstallMode::Passive,
       false,
       two,
       {},
       "/P /UPDATE",
       "/i \"" + msi + "\" /passive /promptrestart"},
      {"no restart, basic UI",
       InstallMode::BasicUi,
       false,
       two,
       {},
       "/UPDATE",
       "/i \"" + msi + "\" /qb+ /promptrestart"},
      {"extra installer arguments", InstallMode::Quiet, true, two, extra,
       R"(/S /UPDATE /R /ARGS "--name=a b" "" /D=C:\x EXTRA=1)",
       "/i \"" + msi +
           R"(" /quiet /promptrestart /D=C:\x EXTRA=1 AUTOLAUNCHAPP=True LAUNCHAPPARGS="--name=""a b"" """"")"},
      {"extra arguments without restart", InstallMode::Passive, false, two, extra,
       R"(/P /UPDATE /D=C:\x EXTRA=1)",
       "/i \"" + msi + R"(" /passive /promptrestart /D=C:\x EXTRA=1)"},
      {"no launch arguments at all",
       InstallMode::Passive,
       true,
       {},
       {},
       "/P /UPDATE /R /ARGS",
       "/i \"" + msi + "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
  };
  // For NSIS, Passive gives /P, Quiet /S and basic UI nothing; /R and /ARGS with the launch
  // arguments appear only when restarting, and the extras follow. For MSI, the package path is
  // quoted and /promptrestart is always present, and the extras go before AUTOLAUNCHAPP and
  // LAUNCHAPPARGS, which appear only when restarting. The program path is never passed on, so an
  // empty launch list acts like one holding only the program.
  for (const auto& c : cases) {
    EXPECT_EQ(join_arguments(nsis_arguments(c.mode, c.restart, c.launch, c.extra)), c.nsis)
        << c.name;
    EXPECT_EQ(join_arguments(msi_arguments(c.mode, c.restart, msi, c.launch, c.extra)), c.msi)
        << c.name;
  }
}

TEST(MsiexecProgram, comes_from_systemroot_when_it_holds_text) {
  // Without SystemRoot, or when it is not valid UTF-8 as with the 0xFF byte, the bare program name
  // is used.
  EXPECT_EQ(msiexec_program(std::nullopt), "msiexec.exe");
  EXPECT_EQ(msiexec_program(std::string(R"(C:\Windows)")), R"(C:\Windows\System32\msiexec.exe)");
  EXPECT_EQ(msiexec_program(std::string("C:\\Win\xFF")), "msiexec.exe");
}

TEST(InstallerParameters, are_joined_by_single_spaces_without_further_quoting) {
  // Arguments are joined as they are: an empty one leaves two spaces, and a blank inside one is
  // not quoted, so escaping must already be done.
  EXPECT_EQ(join_arguments(Strings{}), "");
  EXPECT_EQ(join_arguments(Strings{"a"}), "a");
  EXPECT_EQ(join_arguments(Strings{"a b", "", "c"}), "a b  c");
}

}  // namespace
}  // namespace orlavie::updater
