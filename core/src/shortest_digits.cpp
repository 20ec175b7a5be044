/*
 * Formats the float with std::to_chars in scientific form and splits that text into a sign flag,
 * the mantissa digits with the point dropped, and the integer exponent after 'e'.
 */
#include "shortest_digits.h"

#include <charconv>
#include <string_view>

namespace tessalumen {

ShortestDigits shortest_digits(float value) {
    // Scientific notation with no precision asked is the shortest round trip.
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    ShortestDigits result{false, {}, 0};
    if (text.front() == '-') {
        result.negative = true;
        text.remove_prefix(1);
    }
    // For 255 the text is "2.55e+02": the digits become "255", and the exponent "02" loses its
    // plus sign and parses as 2.
    const std::size_t e = text.find('e');
    for (char c : text.substr(0, e)) {
        if (c != '.') result.digits += c;
    }
    std::string_view exponent = text.substr(e + 1);
    if (exponent.front() == '+') exponent.remove_prefix(1);
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), result.exponent);
    return result;
}

}  // namespace tessalumen
