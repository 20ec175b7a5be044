#pragma once
// The value types that transform steps are configured with: ranges drawn from
// per call, the interpolation, border and placement choices, hole extents and
// fill colours. Their spellings are the words declarations and explanations
// use for them.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "buffers.h"

namespace tessalumen {

// An ordered pair (lo, hi) from which one value is drawn per call.
template <class T>
struct Range {
    T lo;
    T hi;
};
using RealRange = Range<float>;
using CountRange = Range<std::uint64_t>;

enum class Interpolation : std::uint8_t { Nearest = 0, Bilinear = 1 };
enum class BorderMode : std::uint8_t {
    Constant = 0,    // uncovered pixels take the fill
    Reflect101 = 1,  // mirror without repeating the edge pixel
};
enum class PadPosition : std::uint8_t {
    Center = 0,
    TopLeft = 1,
    TopRight = 2,
    BottomLeft = 3,
    BottomRight = 4,
    Random = 5,
};

// CoarseDropout hole sizes: fractions of the image side or whole pixels.
struct FractionExtent {
    float lo;
    float hi;
};
struct PixelExtent {
    std::uint64_t lo;
    std::uint64_t hi;
};
using HoleExtent = std::variant<FractionExtent, PixelExtent>;

// A validated fill colour: R, G, B (one configured value repeated three
// times). Gray rasters use the first byte.
using Fill = std::array<std::uint8_t, 3>;

[[nodiscard]] constexpr std::string_view interpolation_name(Interpolation value) {
    switch (value) {
        case Interpolation::Nearest: return "nearest";
        case Interpolation::Bilinear: return "bilinear";
    }
    return {};
}

[[nodiscard]] constexpr std::string_view border_mode_name(BorderMode value) {
    switch (value) {
        case BorderMode::Constant: return "constant";
        case BorderMode::Reflect101: return "reflect101";
    }
    return {};
}

[[nodiscard]] constexpr std::string_view pad_position_name(PadPosition value) {
    switch (value) {
        case PadPosition::Center: return "center";
        case PadPosition::TopLeft: return "top_left";
        case PadPosition::TopRight: return "top_right";
        case PadPosition::BottomLeft: return "bottom_left";
        case PadPosition::BottomRight: return "bottom_right";
        case PadPosition::Random: return "random";
    }
    return {};
}

// Every value of an enumeration, in order, for parsing by name.
inline constexpr std::array<Interpolation, 2> INTERPOLATIONS = {Interpolation::Nearest, Interpolation::Bilinear};
inline constexpr std::array<BorderMode, 2> BORDER_MODES = {BorderMode::Constant, BorderMode::Reflect101};
inline constexpr std::array<PadPosition, 6> PAD_POSITIONS = {PadPosition::Center,     PadPosition::TopLeft,
                                                              PadPosition::TopRight,   PadPosition::BottomLeft,
                                                              PadPosition::BottomRight, PadPosition::Random};

}  // namespace tessalumen
