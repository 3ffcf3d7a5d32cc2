// How an oracle reports a broken promise: what was expected and what came
// instead go to standard error, then the process aborts, which libFuzzer
// records as a crash together with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nodra::fuzz {

// The detail is cut short: the input itself is saved whole anyway.
[[noreturn]] inline void broken(const char* file, int line, const char* expected,
                                const std::string& detail) {
  std::fprintf(stderr, "\n%s:%d: oracle failed: %s\n%.4000s\n", file, line, expected,
               detail.c_str());
  std::abort();
}

}  // namespace nodra::fuzz

// Checks a promise; detail is built only when it is broken.
#define NODRA_EXPECT(cond, detail)                                                      \
  do {                                                                                  \
    if (!(cond)) ::nodra::fuzz::broken(__FILE__, __LINE__, #cond, std::string(detail)); \
  } while (0)
