// InfluxQL durations and epoch-aligned bucket arithmetic for the backfill walk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Nanoseconds since the epoch (or a length in nanoseconds). Wider than the
// database's own 64-bit times, so a far start or a long window cannot overflow.
using Nanoseconds = __int128;

// The length of an InfluxQL duration literal ("10m", "1h30m", "500ms", "2w"),
// or nothing when the text is not one or is not longer than zero. Units: ns,
// u and µ, ms, s, m, h, d, w; several number-unit pairs add up.
std::optional<Nanoseconds> parse_influx_duration(std::string_view text);

// The largest multiple of `step` (> 0) that is not later than `value`:
// the start of the GROUP BY time(step) bucket that holds `value`.
Nanoseconds align_down(Nanoseconds value, Nanoseconds step);

// Decimal text of a value.
std::string nanoseconds_text(Nanoseconds value);

}  // namespace velmora
