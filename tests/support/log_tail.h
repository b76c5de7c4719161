// The log of a failed test on its output: the last lines, or all of them
// with QZ_DUMP_LOG set, so that a failure seen once in a long run can be read.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

inline constexpr size_t kLogTailLines = 150;

// The last `count` lines of `text`.
inline std::string LogTail(const std::string& text, size_t count) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (size_t n = 0; n < count && at > 0; ++n) {
    const size_t nl = text.rfind('\n', at - 1);
    at = nl == std::string::npos ? 0 : nl;
  }
  return text.substr(at == 0 ? 0 : at + 1);
}

inline void ShowLogOfFailedTest(const std::string& text) {
  if (!::testing::Test::HasFailure()) return;
  const bool all = std::getenv("QZ_DUMP_LOG") != nullptr;
  std::cerr << "---- " << (all ? "the log" : "the end of the log") << " ----\n"
            << (all ? text : LogTail(text, kLogTailLines)) << "\n---- end ----\n";
}
