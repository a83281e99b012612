// Number conversions and checked integer arithmetic shared by every unit.
//
// The system's integers are signed 64-bit. No step may reach undefined behaviour: a
// double becomes an integer only through `to_int`, and every integer division, lookup or
// sum that can fail goes through a helper here that throws a `failure` with a clear text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"

namespace kelvo {

// Truncation toward zero; a value that is not finite gives 0, a finite value outside the
// 64-bit range saturates at its bound.
std::int64_t to_int(double value) noexcept;

// An optional sign ('+' or '-') followed by one or more decimal digits, the whole text;
// nullopt for anything else and for a value that does not fit in 64 bits.
std::optional<std::int64_t> parse_int64(std::string_view text) noexcept;

// Integer division truncating toward zero. Throws failure("Division_by_zero") for a zero
// divisor and a failure for the one overflowing quotient.
std::int64_t checked_div(std::int64_t a, std::int64_t b);

// Sums and products that throw failure("Integer overflow") instead of overflowing.
std::int64_t checked_add(std::int64_t a, std::int64_t b);
std::int64_t checked_sub(std::int64_t a, std::int64_t b);
std::int64_t checked_mul(std::int64_t a, std::int64_t b);

// The same, with the quantity being computed named in the failure:
// "Division_by_zero while computing WHAT", "Integer overflow while computing WHAT".
std::int64_t checked_div(std::int64_t a, std::int64_t b, std::string_view what);
std::int64_t checked_add(std::int64_t a, std::int64_t b, std::string_view what);
std::int64_t checked_sub(std::int64_t a, std::int64_t b, std::string_view what);
std::int64_t checked_mul(std::int64_t a, std::int64_t b, std::string_view what);

// Looks a key up in a table; a missing key throws failure(what + ": no entry for key N").
template <typename Value>
const Value& checked_at(const std::map<std::int64_t, Value>& table, std::int64_t key,
                        std::string_view what) {
  auto it = table.find(key);
  if (it == table.end()) {
    throw failure(std::string(what) + ": no entry for key " + std::to_string(key));
  }
  return it->second;
}

// Element `index` (from 0) of a sequence; an index outside it throws a failure.
template <typename Seq>
const typename Seq::value_type& checked_index(const Seq& seq, std::int64_t index,
                                              std::string_view what) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= seq.size()) {
    throw failure(std::string(what) + ": index " + std::to_string(index) +
                  " out of range (length " + std::to_string(seq.size()) + ")");
  }
  return seq[static_cast<std::size_t>(index)];
}

}  // namespace kelvo
