/*
 * Converts and computes 64-bit integers without undefined behaviour at the edges of the range.
 * Three policies apply: to_int clamps, parse_int64 returns an empty optional, and the checked
 * operations throw a failure through arithmetic_failure. Callers therefore pick a function by how
 * they want an unrepresentable result reported.
 */
#include "numeric.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace kelvo {

std::int64_t to_int(double value) noexcept {
  // NaN and both infinities give 0, not a limit. This must come first, because NaN fails both
  // comparisons below and would reach the cast, which is undefined for it.
  if (!std::isfinite(value)) return 0;
  // 2^63 is exactly representable; every double below it truncates into range.
  constexpr double limit = 9223372036854775808.0;
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  // The comparison is strict because -2^63 is itself a valid result and casts exactly.
  if (value < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> parse_int64(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    // Only one sign is removed, so "+-5" fails at the digit check and a lone "-" at the empty
    // check.
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude unsigned so that the most negative value is accepted too.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits worth more than 2^64-1 end here with a range error; the signed limits are tested
  // afterwards.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    // Magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is returned
    // directly.
    if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

namespace {

[[noreturn]] void arithmetic_failure(std::string_view kind, std::string_view what) {
  std::string text(kind);
  if (!what.empty()) text.append(" while computing ").append(what);
  throw failure(text);
}

}  // namespace

std::int64_t checked_div(std::int64_t a, std::int64_t b, std::string_view what) {
  if (b == 0) arithmetic_failure("Division_by_zero", what);
  // The quotient would be 2^63, one above the maximum, and the plain division would be undefined.
  if (a == std::numeric_limits<std::int64_t>::min() && b == -1) arithmetic_failure("Integer overflow", what);
  return a / b;
}

std::int64_t checked_add(std::int64_t a, std::int64_t b, std::string_view what) {
  std::int64_t r;
  // The builtin returns true on overflow without undefined behaviour, so r is used only when it
  // holds the exact sum.
  if (__builtin_add_overflow(a, b, &r)) arithmetic_failure("Integer overflow", what);
  return r;
}

std::int64_t checked_sub(std::int64_t a, std::int64_t b, std::string_view what) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) arithmetic_failure("Integer overflow", what);
  return r;
}

std::int64_t checked_mul(std::int64_t a, std::int64_t b, std::string_view what) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) arithmetic_failure("Integer overflow", what);
  return r;
}

// The forms without a label pass an empty one, which leaves the failure text as the bare kind,
// such as "Division_by_zero".
std::int64_t checked_div(std::int64_t a, std::int64_t b) { return checked_div(a, b, {}); }
std::int64_t checked_add(std::int64_t a, std::int64_t b) { return checked_add(a, b, {}); }
std::int64_t checked_sub(std::int64_t a, std::int64_t b) { return checked_sub(a, b, {}); }
std::int64_t checked_mul(std::int64_t a, std::int64_t b) { return checked_mul(a, b, {}); }

}  // namespace kelvo
