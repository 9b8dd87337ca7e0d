/*
 * Checks that ParseCommandLine runs only with no arguments and answers exactly "--help" or
 * "--version" given alone, refusing everything else, and that the version and usage texts name the
 * program and station mode.
 */
#include "src/sequencer/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "provar_version.h"
#include "src/sequencer/test_context.h"

namespace provar {
namespace {

TEST(CommandLine, OnlyNoArgumentsRunsAndOnlyTheTwoOptionsAloneAreAnswered) {
  struct Case {
    std::vector<const char*> args;
    CommandLineAction action;
  };
  // Near misses such as "-h", "--HELP" or "--help=" and any second argument are all refused rather
  // than taken as help.
  const Case cases[] = {
      {{}, CommandLineAction::kRun},
      {{"--help"}, CommandLineAction::kHelp},
      {{"--version"}, CommandLineAction::kVersion},
      {{"-h"}, CommandLineAction::kRefuse},
      {{"help"}, CommandLineAction::kRefuse},
      {{"--HELP"}, CommandLineAction::kRefuse},
      {{"--help="}, CommandLineAction::kRefuse},
      {{""}, CommandLineAction::kRefuse},
      {{"--help", "--version"}, CommandLineAction::kRefuse},
      {{"--version", "extra"}, CommandLineAction::kRefuse},
      {{"COM1"}, CommandLineAction::kRefuse},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"provar-cal"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* a : c.args) shown += std::string("[") + a + "]";
    // The argument list shown in brackets tells which case failed, including an empty string
    // argument.
    EXPECT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data()), c.action) << shown;
  }
}

// Runs a print function against a temporary file and returns everything it wrote.
std::string Printed(void (*print)(std::FILE*, uint32_t), uint32_t mode) {
  std::FILE* out = std::tmpfile();
  if (out == nullptr) return "(no temporary file)";
  print(out, mode);
  std::rewind(out);
  std::string printed;
  char buffer[4096];
  // Reads back in 4096-byte pieces until fread returns zero.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) printed.append(buffer, n);
  std::fclose(out);
  return printed;
}

TEST(CommandLine, UsageAndVersionNameTheStation) {
  EXPECT_EQ(Printed(PrintVersion, kCalStationMode),
            "provar-cal " PROVAR_VERSION ": ProvarK4 1.21, Provar 0.65, station mode 0x711E1\n");
  EXPECT_EQ(Printed(PrintVersion, kFinalStationMode),
            "provar-final " PROVAR_VERSION ": ProvarK4 1.21, Provar 0.65, station mode 0x810000\n");
  const std::string usage = Printed(PrintUsage, kFinalStationMode);
  // rfind at position 0 checks that the usage text starts with this line.
  EXPECT_EQ(usage.rfind("usage: provar-final [--help | --version]\n", 0), 0u) << usage;
  EXPECT_NE(usage.find("mode 0x810000"), std::string::npos) << usage;
}

}  // namespace
}  // namespace provar
