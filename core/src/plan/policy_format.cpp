/*
 * Formats policy values as text. Counts are decimal, floats are plain decimals built from their
 * shortest round-tripping digits, and ranges, sizes and fills are bracketed or joined combinations
 * of those.
 */
#include "policy_format.h"

#include <cmath>

#include "../shortest_digits.h"

namespace tessalumen::policy {

std::string count(std::uint64_t value) { return std::to_string(value); }

std::string real(float value) {
    // Compiled plans hold finite values only; these spellings keep the
    // function total.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const ShortestDigits s = shortest_digits(value);
    std::string text = s.negative ? "-" : "";
    // A negative exponent puts exponent+1 zeros (counted as a magnitude) after "0.": digits "5"
    // with exponent -1 give "0.5", and with exponent -3 give "0.005".
    if (s.exponent < 0) {
        return text + "0." + std::string(static_cast<std::size_t>(-s.exponent - 1), '0') + s.digits;
    }
    // Otherwise exponent+1 digits are integral: digits "25" with exponent 2 pad to "250", and with
    // exponent 0 split to "2.5".
    const auto integral = static_cast<std::size_t>(s.exponent) + 1;
    if (s.digits.size() <= integral) return text + s.digits + std::string(integral - s.digits.size(), '0');
    return text + s.digits.substr(0, integral) + "." + s.digits.substr(integral);
}

std::string size(std::uint64_t height, std::uint64_t width) { return count(height) + "x" + count(width); }

std::string range(RealRange value) { return "[" + real(value.lo) + "," + real(value.hi) + "]"; }

std::string count_range(CountRange value) { return "[" + count(value.lo) + "," + count(value.hi) + "]"; }

std::string fill(const Fill& value) {
    return "[" + count(value[0]) + "," + count(value[1]) + "," + count(value[2]) + "]";
}

std::string_view antialias(bool value) { return value ? "true" : "false"; }

// Exactly one of the two must be present for a named policy.
std::string pad_axis(std::optional<std::uint64_t> minimum, std::optional<std::uint64_t> divisor) {
    if (minimum && !divisor) return "minimum-" + count(*minimum);
    if (divisor && !minimum) return "multiple-of-" + count(*divisor);
    return "invalid";
}

}  // namespace tessalumen::policy
