#pragma once
// The value formats of step policies, shared by every transform's policy list
// (operations/<family>/policies.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../parameters.h"

namespace tessalumen::policy {

// Decimal, no separators: "224".
[[nodiscard]] std::string count(std::uint64_t value);
// Plain decimal, never an exponent, with the fewest significant digits that
// read back to the same f32; integral values without a fractional part
// ("1", "255", "0.5", "0.0000001"); negative values, -0 included, carry "-".
[[nodiscard]] std::string real(float value);
// Height first: "224x320".
[[nodiscard]] std::string size(std::uint64_t height, std::uint64_t width);
// "[0.08,1]".
[[nodiscard]] std::string range(RealRange value);
// "[1,3]".
[[nodiscard]] std::string count_range(CountRange value);
// The three fill bytes: "[255,0,0]".
[[nodiscard]] std::string fill(const Fill& value);
[[nodiscard]] std::string_view antialias(bool value);
// One PadIfNeeded axis: "minimum-<n>" or "multiple-of-<n>"; "invalid" when
// both or neither are given, which a compiled plan never has.
[[nodiscard]] std::string pad_axis(std::optional<std::uint64_t> minimum, std::optional<std::uint64_t> divisor);

}  // namespace tessalumen::policy
