#pragma once
// How a transform's declaration keys map onto the members of its Config. A
// descriptor lists its fields in reading order; the Python layer reads each
// key and converts its value by the member's type:
//
//   std::uint64_t                size          Interpolation   "nearest" / "bilinear"
//   std::optional<std::uint64_t> optional size BorderMode      "constant" / "reflect101"
//   std::uint8_t                 byte          PadPosition     "center", "top_left", ...
//   bool                         flag          RealRange, std::array<float, 2>   pair
//   CountRange                   count pair    std::array<float, 4>              quad
//   Bytes                        byte list     std::vector<float>                real list

#include <string_view>
#include <tuple>

#include "../parameters.h"

namespace tessalumen {

// A required key.
template <class Config, class Member>
struct Field {
    std::string_view key;
    Member Config::* member;
};

// A key that may be absent, in which case the member keeps its default.
template <class Config, class Member>
struct OptionalField {
    std::string_view key;
    Member Config::* member;
};

// A hole extent: the unit key ("fraction" or "pixels") is read first and
// decides how the range key is converted.
template <class Config>
struct HoleField {
    std::string_view unit_key;
    std::string_view range_key;
    HoleExtent Config::* member;
};

}  // namespace tessalumen
