#include "influx/duration.h"

#include <cstdint>
#include <limits>

namespace velmora {

namespace {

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

}  // namespace

std::optional<Nanoseconds> parse_influx_duration(std::string_view text) {
    Nanoseconds total = 0;
    size_t i = 0;
    if (text.empty()) {
        return std::nullopt;
    }
    while (i < text.size()) {
        Nanoseconds count = 0;
        size_t digits = i;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            count = count * 10 + (text[i] - '0');
            if (count > LONGEST) {
                return std::nullopt;
            }
        }
        if (i == digits || i == text.size()) {
            return std::nullopt;
        }
        std::string_view rest = text.substr(i);
        Nanoseconds unit = 0;
        size_t unit_length = 1;
        if (rest.starts_with("ns")) {
            unit = 1;
            unit_length = 2;
        } else if (rest.starts_with("ms")) {
            unit = MILLISECOND;
            unit_length = 2;
        } else if (rest.starts_with("\xc2\xb5")) {  // µ in UTF-8
            unit = MICROSECOND;
            unit_length = 2;
        } else {
            switch (rest[0]) {
            case 'u': unit = MICROSECOND; break;
            case 's': unit = SECOND; break;
            case 'm': unit = MINUTE; break;
            case 'h': unit = HOUR; break;
            case 'd': unit = DAY; break;
            case 'w': unit = WEEK; break;
            default: return std::nullopt;
            }
        }
        i += unit_length;
        total += count * unit;
        if (total > LONGEST) {
            return std::nullopt;
        }
    }
    if (total <= 0) {
        return std::nullopt;
    }
    return total;
}

Nanoseconds align_down(Nanoseconds value, Nanoseconds step) {
    Nanoseconds remainder = value % step;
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
