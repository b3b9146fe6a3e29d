// The manual page as built: it renders cleanly with both tools a Debian
// machine reads it with, and it keeps up with the program's --help.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support.h"
#include "version.h"

namespace {

// Plain text: no overstrike or escape sequences for bold and underline, and
// no hyphenation, so that names can be looked for as they are.
ConsoleRun renderPlain() {
  return runProgram(
      "/usr/bin/groff", "", {}, 30,
      {"-man", "-Tutf8", "-ww", "-rHY=0", "-P-cbou", INTERCOM_MAN_PAGE});
}

TEST(ManualPage, RendersWithoutWarnings) {
  const Env manEnv = {{"MANPAGER", "cat"},
                      {"PAGER", "cat"},
                      {"MANWIDTH", "80"},
                      {"LC_ALL", "C.UTF-8"}};
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    Env env;
  } cases[] = {
      {"groff on the page",
       "/usr/bin/groff",
       {"-man", "-Tutf8", "-ww", INTERCOM_MAN_PAGE},
       {}},
      {"man -l on the installed, gzipped page",
       "/usr/bin/man",
       {"--warnings", "-l", INTERCOM_MAN_PAGE ".gz"},
       manEnv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleRun run = runProgram(c.program, "", c.env, 30, c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("intercom " INTERCOM_VERSION), std::string::npos)
        << "no version in the page's footer:\n"
        << run.out;
  }
}

TEST(ManualPage, HasTheSectionsOfAManualPage) {
  ConsoleRun run = renderPlain();
  size_t at = 0;
  for (const char* section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT",
        "EXIT STATUS", "FILES", "EXAMPLES", "SEE ALSO"}) {
    size_t found = run.out.find(std::string("\n") + section + "\n", at);
    EXPECT_NE(found, std::string::npos)
        << section << " missing or out of order in:\n"
        << run.out;
    if (found != std::string::npos) at = found;
  }
}

// Whatever --help names (options, variables, the schema's place), the manual
// describes too.
TEST(ManualPage, DescribesEverythingTheHelpNames) {
  ConsoleRun help = runProgram(INTERCOM_BINARY, "", {}, 30, {"--help"});
  ASSERT_EQ(help.status, 0);
  std::set<std::string> names;
  const std::regex name(R"(--[a-z-]+|[A-Z][A-Z_]+_[A-Z]+|/[^ \n]+\.sql)");
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), name), end;
       it != end; ++it)
    names.insert(it->str());
  ASSERT_GE(names.size(), 8u) << help.out;

  ConsoleRun manual = renderPlain();
  for (const std::string& wanted : names)
    EXPECT_NE(manual.out.find(wanted), std::string::npos)
        << wanted << " is in --help but not in the manual";
}

}  // namespace
