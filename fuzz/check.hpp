// What every fuzz target may let through: the system's own failures. Anything else (another
// exception type, a broken invariant) aborts, which libFuzzer reports as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "failure.hpp"

// A library's assertion that fails is a finding too: the targets are built with them on.
#if defined(NDEBUG) || defined(BOOST_DISABLE_ASSERTS)
#error "fuzz targets need assertions: build them without NDEBUG"
#endif

namespace kelvo::fuzz {

[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

template <typename F>
void expect_only_failures(F&& step) {
  try {
    step();
  } catch (const kelvo::failure&) {
    // a rejection the system words itself
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz finding: unexpected exception: %s\n", e.what());
    std::abort();
  }
}

}  // namespace kelvo::fuzz
