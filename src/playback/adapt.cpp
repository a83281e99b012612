/*
 * Turns an algorithm name into a variant value that carries its parameters, then dispatches each
 * level choice on that value. new_adapt_method settles the name and the shared size tables once,
 * and next_repr_number visits the result, so an unsupported name fails at creation instead of in
 * the middle of playback.
 */
#include <type_traits>
#include <utility>

#include "failure.hpp"
#include "playback.hpp"

namespace kelvo::playback {

adapt_algo::adapt_method new_adapt_method(
    std::shared_ptr<const representation::chunk_sizes_per_repr> chunk_sizes_per_repr,
    std::shared_ptr<const representation::average_chunk_size_per_repr> average_chunk_size_per_repr,
    std::string_view name) {
  if (name == "conv") return adapt_algo::conv{};
  if (name == "bba-0") return adapt_algo::bba_0{adapt_algo::bba_0_params{240.0}};
  // Past this gate the name needs size tables. The last return takes whatever is left as bba-2, so
  // another such algorithm needs its own branch before it.
  if (const auto* known = adapt_algo::algorithm_named(name); known == nullptr || !known->needs_sizes) {
    throw failure("The chosen adaptation algorithm is not supported");
  }

  if (chunk_sizes_per_repr == nullptr) {
    chunk_sizes_per_repr = std::make_shared<const representation::chunk_sizes_per_repr>();
  }
  // Returns before the averages are defaulted, since arbiter takes the chunk sizes alone.
  if (name == "arbiter") {
    return adapt_algo::arbiter{adapt_algo::arbiter_params{60.0, std::move(chunk_sizes_per_repr)}};
  }
  if (average_chunk_size_per_repr == nullptr) {
    average_chunk_size_per_repr =
        std::make_shared<const representation::average_chunk_size_per_repr>();
  }
  adapt_algo::bba_params params{240.0, std::move(chunk_sizes_per_repr),
                                std::move(average_chunk_size_per_repr)};
  if (name == "bba-1") return adapt_algo::bba_1{std::move(params)};
  return adapt_algo::bba_2{std::move(params)};
}

std::int64_t next_repr_number(const representation::repr_table& table,
                              const segm_result::results& results, std::int64_t last_segment_index,
                              const adapt_algo::adapt_method& method) {
  return std::visit(
      [&](const auto& m) -> std::int64_t {
        using group = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<group, adapt_algo::conv>) {
          return group::next_representation_level(table, results);
        } else if constexpr (std::is_same_v<group, adapt_algo::bba_0>) {
          return group::next_representation_level(m.params, table, results);
        } else {
          // An alternative not named above lands here, so it must offer this four-argument form or
          // the visit does not compile.
          return group::next_representation_level(m.params, table, results, last_segment_index);
        }
      },
      method);
}

}  // namespace kelvo::playback
