// Playback client: the play command, the run set-up, the segment download loop and the
// run statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "adapt_algo.hpp"
#include "playback/command.hpp"
#include "playback/extended.hpp"
#include "playback/log_file.hpp"
#include "playback/loop.hpp"
#include "playback/run.hpp"
#include "playback/runtime.hpp"
#include "playback/segment.hpp"
#include "playback/stats.hpp"
#include "representation.hpp"
#include "segm_result.hpp"

namespace kelvo::playback {

// The algorithm named by the "-adapt" value ("conv", "bba-0", "bba-1", "bba-2",
// "arbiter", compared exactly). conv and bba-0 keep neither table; bba-1, bba-2 and
// arbiter share them (a null table counts as empty). Any other name throws
// failure("The chosen adaptation algorithm is not supported").
adapt_algo::adapt_method new_adapt_method(
    std::shared_ptr<const representation::chunk_sizes_per_repr> chunk_sizes_per_repr,
    std::shared_ptr<const representation::average_chunk_size_per_repr> average_chunk_size_per_repr,
    std::string_view name);

// The level of the next segment, chosen by the run's algorithm.
std::int64_t next_repr_number(const representation::repr_table& table,
                              const segm_result::results& results, std::int64_t last_segment_index,
                              const adapt_algo::adapt_method& method);

}  // namespace kelvo::playback
