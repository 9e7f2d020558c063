#pragma once
// Runs `ip` in a network namespace the test made itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_process.h"

namespace mk::test {

// `ip` with `args`, its output in `logPath`. A failure is fatal: call inside ASSERT_NO_FATAL_FAILURE.
inline void ip(std::vector<std::string> args, const std::string& logPath) {
  args.insert(args.begin(), "ip");
  std::string command;
  for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
  ASSERT_EQ(runCommand(args, logPath), 0) << command;
}

}  // namespace mk::test
