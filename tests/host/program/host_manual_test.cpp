// The manual page and --help list the same options with the same argument names.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "host/program/options.h"

namespace {

// "-o,--output" or "-o, --output" -> "-o --output"; the argument after a space.
using OptionList = std::map<std::string, std::string>;

void add_option(OptionList& list, const std::string& names_and_argument) {
  // Joining ", " to "," first leaves the argument's space as the first one, so "-o, --output FILE"
  // splits into "-o,--output" and "FILE".
  std::string names = std::regex_replace(names_and_argument, std::regex(", "), ","), argument;
  if (const size_t space = names.find(' '); space != std::string::npos) {
    argument = names.substr(space + 1);
    names.erase(space);
  }
  list[std::regex_replace(names, std::regex(","), " ")] = argument;
}

OptionList help_options() {
  OptionList list;
  std::istringstream help(help_text());
  bool in_options = false;
  for (std::string line; std::getline(help, line);) {
    if (line == "Options:") in_options = true;
    if (!in_options || line.rfind("  -", 0) != 0) continue;
    // The description starts after two or more spaces; without one, end is npos and substr runs to
    // the end of the line.
    const size_t end = line.find("  ", 2);
    add_option(list, line.substr(2, end - 2));
  }
  return list;
}

OptionList manual_options(const std::string& path) {
  OptionList list;
  // A page that fails to open gives an empty list, which the test reports as a missing option.
  std::ifstream manual(path);
  bool item = false;
  for (std::string line; std::getline(manual, line);) {
    if (line == ".SH CONVENTIONS") break;
    if (item && line.rfind("\\fB\\-", 0) == 0) {
      // Font escapes go first, then "\-" becomes "-": "\fB\-o\fR \fIFILE\fR" ends as "-o FILE".
      line = std::regex_replace(line, std::regex(R"(\\f[BIR])"), "");
      add_option(list, std::regex_replace(line, std::regex(R"(\\-)"), "-"));
    }
    // Set after the check, so only the line directly below .TP counts as an option.
    item = line == ".TP";
  }
  return list;
}

TEST(HostManual, ListsTheOptionsOfHelp) {
  const OptionList help = help_options();
  const OptionList manual = manual_options(BITMORPH_MANUAL_PAGE);
  // Guards against a parse that finds almost nothing, which would leave little to compare.
  ASSERT_GT(help.size(), 20u) << help_text();
  EXPECT_EQ(help.count("-o --output"), 1u);
  EXPECT_EQ(help.at("--compress"), "g4|lzw|none");
  for (const auto& [names, argument] : help) {
    // ASSERT stops here because at() below would throw on a missing key.
    ASSERT_EQ(manual.count(names), 1u) << names << " is missing from the manual page";
    EXPECT_EQ(manual.at(names), argument) << names;
  }
  for (const auto& [names, argument] : manual) {
    EXPECT_EQ(help.count(names), 1u) << names << " is in the manual page but not in --help";
  }
}

}  // namespace
