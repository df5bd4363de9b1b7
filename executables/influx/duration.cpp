/*
 * Parses InfluxQL duration literals into nanosecond counts, aligns a time down to a bucket
 * boundary, and writes such counts as decimal text, all in the 128-bit Nanoseconds type. The
 * parser's loop reads digits, then asks unit_at for the unit suffix after them. Every count and
 * running total is capped at the largest 64-bit integer, so even count × WEEK stays far inside 128
 * bits.
 */
#include "influx/duration.h"

#include <cstdint>
#include <limits>

namespace velmora {

namespace {

// Unit lengths in nanoseconds, each built from the one before it.
constexpr Nanoseconds MICROSECOND = 1000;
constexpr Nanoseconds MILLISECOND = 1000 * MICROSECOND;
constexpr Nanoseconds SECOND = 1000 * MILLISECOND;
constexpr Nanoseconds MINUTE = 60 * SECOND;
constexpr Nanoseconds HOUR = 60 * MINUTE;
constexpr Nanoseconds DAY = 24 * HOUR;
constexpr Nanoseconds WEEK = 7 * DAY;
// The database keeps durations in 64 bits and refuses longer ones.
constexpr Nanoseconds LONGEST = std::numeric_limits<std::int64_t>::max();

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The unit at the start of `rest` and its length in bytes, or a zero unit.
struct Unit {
    Nanoseconds length;
    // Bytes the unit takes in the text; zero means no unit was found, which the parser treats as
    // failure.
    std::size_t size;
};

// Two-byte units are tested before single letters, so "5ms" reads as milliseconds and not as
// minutes followed by a stray "s".
Unit unit_at(std::string_view rest) {
    if (rest.starts_with("ns")) {
        return {1, 2};
    }
    if (rest.starts_with("ms")) {
        return {MILLISECOND, 2};
    }
    if (rest.starts_with("\xc2\xb5")) {  // µ in UTF-8
        return {MICROSECOND, 2};
    }
    switch (rest.empty() ? '\0' : rest[0]) {
    case 'u': return {MICROSECOND, 1};
    case 's': return {SECOND, 1};
    case 'm': return {MINUTE, 1};
    case 'h': return {HOUR, 1};
    case 'd': return {DAY, 1};
    case 'w': return {WEEK, 1};
    default: return {0, 0};
    }
}

}  // namespace

std::optional<Nanoseconds> parse_influx_duration(std::string_view text) {
    Nanoseconds total = 0;
    std::size_t i = 0;
    if (text.empty()) {
        return std::nullopt;
    }
    // Each pass takes one number-unit pair: "1h30m" adds 1 × HOUR, then 30 × MINUTE, for
    // 5,400,000,000,000.
    while (i < text.size()) {
        Nanoseconds count = 0;
        std::size_t digits = i;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            count = count * 10 + (text[i] - '0');
            if (count > LONGEST) {
                return std::nullopt;
            }
        }
        Unit unit = unit_at(text.substr(i));
        // Digits with no known unit after them, or a unit with no digits before it, end the parse.
        if (i == digits || unit.size == 0) {
            return std::nullopt;
        }
        i += unit.size;
        total += count * unit.length;
        if (total > LONGEST) {
            return std::nullopt;
        }
    }
    // Counts are never negative, so this refuses only a total of zero, as in "0s".
    if (total <= 0) {
        return std::nullopt;
    }
    return total;
}

Nanoseconds align_down(Nanoseconds value, Nanoseconds step) {
    Nanoseconds remainder = value % step;
    // C++ remainders take the dividend's sign: value -7, step 5 gives -2, lifted to 3, so the
    // result is -10 rather than -5.
    if (remainder < 0) {
        remainder += step;
    }
    return value - remainder;
}

std::string nanoseconds_text(Nanoseconds value) {
    bool negative = value < 0;
    // Work on the negative side: it holds every value, the most negative included.
    Nanoseconds rest = negative ? value : -value;
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' - static_cast<int>(rest % 10)));
        rest /= 10;
    } while (rest != 0);
    if (negative) {
        digits.insert(digits.begin(), '-');
    }
    return digits;
}

}  // namespace velmora
