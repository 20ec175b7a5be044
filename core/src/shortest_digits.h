#pragma once
// The shortest decimal digits that read back to the same f32, the common
// ground of every text that writes a real value (configured texts, policies).

#include <string>

namespace tessalumen {

// A finite value as sign, significant digits without the point and the
// decimal exponent of the first digit: 0.08 is {false, "8", -2}, 255 is
// {false, "255", 2}, -0.0 is {true, "0", 0}.
struct ShortestDigits {
    bool negative;
    std::string digits;
    int exponent;
};

[[nodiscard]] ShortestDigits shortest_digits(float value);

}  // namespace tessalumen
