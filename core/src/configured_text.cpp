/*
 * Renders a step's configured fill, mean and std as display text, and finds the first enabled step
 * whose three-valued fill, mean or std requires RGB input. Fill bytes print as integers, and mean
 * and std print as reals through format_real. format_real writes the shortest digits in fixed
 * form, or in exponent form for very large or very small magnitudes.
 */
#include "configured_text.h"

#include <cmath>

#include "shortest_digits.h"

namespace tessalumen {
namespace {

// Bytes are joined without spaces, e.g. {0,128,255} gives "[0,128,255]", while reals are joined
// with ", ".
std::string format_bytes(const Bytes& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(values[i]);
    }
    text += ']';
    return text;
}

std::string format_reals(const std::vector<float>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += format_real(values[i]);
    }
    text += ']';
    return text;
}

// Any step type with a member named `fill` is matched at compile time; every other type yields
// null.
const Bytes* fill_of(const TransformSpec& spec) {
    return std::visit(
        [](const auto& step) -> const Bytes* {
            if constexpr (requires { step.fill; }) {
                return &step.fill;
            } else {
                return nullptr;
            }
        },
        spec);
}

}  // namespace

std::string format_real(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const ShortestDigits s = shortest_digits(value);
    std::string text = s.negative ? "-" : "";
    const float magnitude = std::fabs(value);
    // Exponent form is used for magnitudes of at least 1e16 or below 1e-4, e.g. digits "15" with
    // exponent -5 give "1.5e-5". Zero always takes the fixed path.
    if (magnitude != 0.0f && (magnitude >= 1e16f || magnitude < 1e-4f)) {
        text += s.digits.substr(0, 1);
        if (s.digits.size() > 1) text += "." + s.digits.substr(1);
        return text + "e" + std::to_string(s.exponent);
    }
    // For a negative exponent, -exponent-1 zeros follow "0.", e.g. digits "25" with exponent -2
    // give "0.025".
    if (s.exponent < 0) return text + "0." + std::string(static_cast<std::size_t>(-s.exponent - 1), '0') + s.digits;
    const auto integral = static_cast<std::size_t>(s.exponent) + 1;
    // Digits are padded to the integral width, e.g. "5" with exponent 2 gives "500.0"; otherwise
    // they are split at it, e.g. "125" with exponent 0 gives "1.25".
    if (s.digits.size() <= integral) return text + s.digits + std::string(integral - s.digits.size(), '0') + ".0";
    return text + s.digits.substr(0, integral) + "." + s.digits.substr(integral);
}

ConfiguredTexts configured_texts(const TransformSpec& spec) {
    ConfiguredTexts texts;
    if (const Bytes* fill = fill_of(spec)) {
        texts.emplace_back("fill", format_bytes(*fill));
    } else if (const auto* normalize = std::get_if<config::Normalize>(&spec)) {
        texts.emplace_back("mean", format_reals(normalize->mean));
        texts.emplace_back("std", format_reals(normalize->std));
    }
    return texts;
}

std::optional<std::string> rgb_requirement(std::span<const TransformSpec> transforms) {
    for (const TransformSpec& spec : transforms) {
        // Steps whose probability is not above zero, including NaN, cannot run and are skipped.
        if (!(probability_of(spec) > 0.0f)) continue;
        std::string_view name = transform_name(kind_of(spec));
        std::optional<std::string> label;
        // Only a fill of exactly three values counts. For Normalize the mean is checked before the
        // std, so only the first match is reported.
        if (const Bytes* fill = fill_of(spec); fill != nullptr && fill->size() == 3) {
            label = std::string(name) + " fill";
        } else if (const auto* normalize = std::get_if<config::Normalize>(&spec)) {
            if (normalize->mean.size() == 3) {
                label = "Normalize mean";
            } else if (normalize->std.size() == 3) {
                label = "Normalize std";
            }
        }
        if (label) return *label + " has three values and requires RGB";
    }
    return std::nullopt;
}

}  // namespace tessalumen
