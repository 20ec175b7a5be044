/*
 * Parses one Python dict that describes a transform into a TransformSpec. parse_spec reads the
 * "type" string and works out the probability: it uses "p" when given, otherwise the matching
 * transform's DEFAULT_P, otherwise 1.0. It then hands the dict to parse_transform for the first
 * transform whose NAME matches. parse_transform fills a value-initialized Config by reading each
 * entry of T::FIELDS through the read_field overload for that field kind, and convert picks the
 * conversion from the member's type. Every failure leaves a Python exception set and reports it as
 * raised() or as false.
 */
#include "transform_parse.h"

#include <array>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "convert.h"
#include "errors.h"
#include "try.h"

namespace tessalumen::py {

namespace {

constexpr std::string_view UNKNOWN_TRANSFORM = "unknown transform type: ";
constexpr std::string_view BAD_INTERPOLATION = "interpolation must be 'nearest' or 'bilinear'";
constexpr std::string_view BAD_BORDER_MODE = "border_mode must be 'constant' or 'reflect101'";
constexpr std::string_view BAD_POSITION =
    "position must be 'center', 'top_left', 'top_right', 'bottom_left', 'bottom_right', or 'random'";
constexpr std::string_view BAD_HOLE_UNIT = " must be 'fraction' or 'pixels'";

PyResult<PyRef> optional_value(PyObject* dict, std::string_view key) {
    PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    PY_CHECK(name);
    PyObject* value = PyDict_GetItemWithError(dict, name.get());
    // A null with no error set means the key is absent, which is not a failure.
    // PyDict_GetItemWithError returns a borrowed reference, so the result is wrapped with borrow
    // rather than steal.
    if (value == nullptr && PyErr_Occurred()) return raised();
    return PyRef::borrow(value);
}

// An enumerated string: converted as a string first, then matched exactly.
template <class Enum, std::size_t N>
PyResult<Enum> to_enum(PyObject* value, const std::array<Enum, N>& values, std::string_view (*name)(Enum),
                       std::string_view message) {
    PY_TRY(std::string text, to_string(value));
    // The match is exact and case-sensitive, so "Nearest" fails for interpolation and raises the
    // given message.
    for (Enum candidate : values) {
        if (name(candidate) == text) return candidate;
    }
    return raise_value_error(message);
}

// The conversion of one declaration value, chosen by the member it fills.
template <class Member>
PyResult<Member> convert(PyObject* value) {
    // The branch is chosen at compile time. The final static_assert turns any unlisted member type
    // into a build error instead of letting it fall into the PadPosition conversion.
    if constexpr (std::is_same_v<Member, std::uint64_t>) {
        return to_size(value);
    } else if constexpr (std::is_same_v<Member, std::optional<std::uint64_t>>) {
        return to_optional_size(value);
    } else if constexpr (std::is_same_v<Member, std::uint8_t>) {
        return to_byte(value);
    } else if constexpr (std::is_same_v<Member, bool>) {
        return to_flag(value);
    } else if constexpr (std::is_same_v<Member, float>) {
        return to_real(value);
    } else if constexpr (std::is_same_v<Member, RealRange>) {
        return to_pair(value);
    } else if constexpr (std::is_same_v<Member, std::array<float, 2>>) {
        // A fixed two-float array accepts the same input as a RealRange and copies its lo and hi
        // in order.
        PY_TRY(RealRange pair, to_pair(value));
        return std::array<float, 2>{pair.lo, pair.hi};
    } else if constexpr (std::is_same_v<Member, std::array<float, 4>>) {
        return to_quad(value);
    } else if constexpr (std::is_same_v<Member, CountRange>) {
        return to_count_pair(value);
    } else if constexpr (std::is_same_v<Member, Bytes>) {
        return to_byte_list(value);
    } else if constexpr (std::is_same_v<Member, std::vector<float>>) {
        return to_real_list(value);
    } else if constexpr (std::is_same_v<Member, Interpolation>) {
        return to_enum(value, INTERPOLATIONS, interpolation_name, BAD_INTERPOLATION);
    } else if constexpr (std::is_same_v<Member, BorderMode>) {
        return to_enum(value, BORDER_MODES, border_mode_name, BAD_BORDER_MODE);
    } else {
        static_assert(std::is_same_v<Member, PadPosition>, "no conversion for this field type");
        return to_enum(value, PAD_POSITIONS, pad_position_name, BAD_POSITION);
    }
}

// Reads one field into `config`; false when it raised.
template <class Config, class Member>
bool read_field(PyObject* dict, Config& config, const Field<Config, Member>& field) {
    // A missing key raises through required. The member is assigned only after a successful
    // conversion, so a bad value leaves the config untouched.
    auto value = required(dict, field.key);
    if (!value) return false;
    auto converted = convert<Member>(value->get());
    if (!converted) return false;
    config.*field.member = std::move(*converted);
    return true;
}

template <class Config, class Member>
bool read_field(PyObject* dict, Config& config, const OptionalField<Config, Member>& field) {
    auto value = optional_value(dict, field.key);
    if (!value) return false;
    if (!*value) return true;  // absent: the member keeps its default
    auto converted = convert<Member>(value->get());
    if (!converted) return false;
    config.*field.member = std::move(*converted);
    return true;
}

// The unit is matched before the range key is read.
template <class Config>
bool read_field(PyObject* dict, Config& config, const HoleField<Config>& field) {
    // The unit is checked before the range key is looked up, so a bad unit is reported even when
    // the range is also missing. For example, a unit key "hole_unit" with value "px" raises
    // "hole_unit must be 'fraction' or 'pixels'".
    auto unit_value = required(dict, field.unit_key);
    if (!unit_value) return false;
    auto unit = to_string(unit_value->get());
    if (!unit) return false;
    if (*unit != "pixels" && *unit != "fraction") {
        (void)raise_value_error(std::string(field.unit_key) + std::string(BAD_HOLE_UNIT));
        return false;
    }
    auto range_value = required(dict, field.range_key);
    if (!range_value) return false;
    // "pixels" reads an integer pair into a PixelExtent; "fraction" reads a real pair into a
    // FractionExtent.
    if (*unit == "pixels") {
        auto range = to_count_pair(range_value->get());
        if (!range) return false;
        config.*field.member = PixelExtent{range->lo, range->hi};
    } else {
        auto range = to_pair(range_value->get());
        if (!range) return false;
        config.*field.member = FractionExtent{range->lo, range->hi};
    }
    return true;
}

// The fields of transform T, read in their declared order; the first missing
// or bad key is the one reported.
template <class T>
PyResult<TransformSpec> parse_transform(PyObject* dict, float p) {
    // Value-initialization gives every member not read from the dict, including absent optional
    // fields, its default value.
    typename T::Config config{};
    config.p = p;
    // The && fold short-circuits, so no field after the first failing one is read and only one
    // exception is ever set.
    const bool read = std::apply(
        [&](const auto&... field) { return (read_field(dict, config, field) && ...); }, T::FIELDS);
    if (!read) return raised();
    return TransformSpec(std::move(config));
}

// The requires-expression is checked at compile time. A transform without DEFAULT_P gets 1.0.
template <class T>
constexpr float default_probability() {
    if constexpr (requires { T::DEFAULT_P; }) {
        return T::DEFAULT_P;
    } else {
        return 1.0f;
    }
}

}  // namespace

// Turns an absent key into a ValueError made of MISSING_FIELD followed by the key name; a lookup
// error passes through unchanged.
PyResult<PyRef> required(PyObject* dict, std::string_view key) {
    PY_TRY(PyRef value, optional_value(dict, key));
    if (!value) {
        return raise_value_error(std::string(MISSING_FIELD) + std::string(key));
    }
    return value;
}

PyResult<TransformSpec> parse_spec(PyObject* dict) {
    PY_TRY(PyRef type_value, required(dict, "type"));
    PY_TRY(std::string type, to_string(type_value.get()));

    // The default comes from the transform whose NAME equals the type. An unknown type keeps 1.0,
    // and the type is rejected later.
    float default_p = 1.0f;
    for_each_transform([&]<class T>() {
        if (T::NAME == type) default_p = default_probability<T>();
    });
    float p = default_p;
    // "p" is converted before the type is matched, so a bad "p" is reported ahead of an unknown
    // type.
    PY_TRY(PyRef given_p, optional_value(dict, "p"));
    if (given_p) {
        PY_TRY(p, to_real(given_p.get()));
    }

    try {
        std::optional<PyResult<TransformSpec>> spec;
        for_each_transform([&]<class T>() {
            // The !spec guard stops later transforms with the same NAME from parsing the dict
            // again.
            if (!spec && T::NAME == type) spec = parse_transform<T>(dict, p);
        });
        if (spec) return std::move(*spec);
        return raise_value_error(std::string(UNKNOWN_TRANSFORM) + type);
    } catch (const std::bad_alloc&) {
        return raise_no_memory();
    }
}

}  // namespace tessalumen::py
