/*
 * Validates caller buffers as images, then resizes a whole source onto a whole destination either
 * by nearest-neighbour copying or by separable fixed-point bilinear convolution. `resample` picks
 * the path: nearest fills `state.nearest_columns` and copies bytes row by row, while convolution
 * first calls `prepare_convolution` to build or reuse both axis tables and size the buffers in
 * `ResamplerState`, then `convolve_rows` streams the output. Allocation happens only in the
 * preparation steps, and each of them turns `std::bad_alloc` or `std::length_error` into an error
 * text. The drawing steps that follow only read the prepared tables and write into the state's
 * buffers and the destination.
 */
#include "resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "kernels/kernel_table.h"
#include "kernels/resample.h"

namespace tessalumen {
namespace {

// Fixed error texts returned unchanged; callers add their own prefix.
constexpr const char* EMPTY_IMAGE_DESCRIPTION = "image width and height must be positive";
constexpr const char* SIDE_TOO_LARGE_DESCRIPTION = "image width and height must be below 4294967296";
constexpr const char* PIXEL_MISMATCH_DESCRIPTION = "source and destination pixel layouts differ";
constexpr const char* TABLE_ALLOCATION_DESCRIPTION = "resampler table allocation failed";

// Sides below this fit `std::uint32_t`, so the casts in `resample_source` and
// `resample_destination` lose nothing.
constexpr std::uint64_t SIDE_LIMIT = std::uint64_t{1} << 32;

// Builds, for example, "source buffer of 10 bytes does not hold 2 x 2 pixels of 3 bytes"; the
// pixel's enum value is its byte count, and the noun is singular only for one byte.
std::string buffer_description(std::string_view what, std::size_t length, std::uint64_t width,
                               std::uint64_t height, ResamplePixel pixel) {
    std::string text(what);
    text += " of ";
    text += std::to_string(length);
    text += " bytes does not hold ";
    text += std::to_string(width);
    text += " x ";
    text += std::to_string(height);
    text += " pixels of ";
    text += std::to_string(static_cast<unsigned>(pixel));
    text += static_cast<unsigned>(pixel) == 1 ? " byte" : " bytes";
    return text;
}

// Sides are below 2^32 and a pixel is at most 3 bytes, so the product fits 64 bits.
std::uint64_t image_bytes(std::uint64_t width, std::uint64_t height, ResamplePixel pixel) {
    return width * height * static_cast<std::uint64_t>(pixel);
}

// trunc(0.5 s + t s) for output index t; the product and the sum are f64
// operations in that order. The clamp only guards the last index against a
// rounding surprise: 0.5 s + (D - 1) s = S - 0.5 s stays below S.
std::uint64_t nearest_index(double scale, std::uint64_t t, std::uint64_t source_length) {
    // Worked example: S = 4, D = 2 gives s = 2, so t = 0 reads index 1 and t = 1 reads index 3; S
    // = 2, D = 4 gives s = 0.5 and indices 0, 0, 1, 1.
    const double position = 0.5 * scale + static_cast<double>(t) * scale;
    const auto index = static_cast<std::uint64_t>(position);
    return index < source_length ? index : source_length - 1;
}

// `columns` must hold the source column of every output column (from `nearest_axis_indices`); rows
// are computed here, one at a time.
template <std::size_t PixelBytes>
void nearest_rows(const ResampleSource& source, const ResampleDestination& destination,
                  const std::vector<std::uint32_t>& columns) {
    const std::uint64_t source_stride = std::uint64_t{source.width} * PixelBytes;
    const std::uint64_t output_stride = std::uint64_t{destination.width} * PixelBytes;
    const double row_scale = static_cast<double>(source.height) / static_cast<double>(destination.height);
    const std::uint8_t* src = source.bytes.data();
    std::uint8_t* dst = destination.bytes.data();
    // No real row has this index, so the first output row is never treated as a repeat.
    std::uint64_t previous_row = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t y = 0; y < destination.height; ++y) {
        const std::uint64_t source_row = nearest_index(row_scale, y, source.height);
        std::uint8_t* out = dst + y * output_stride;
        // Consecutive output rows that read the same source row are identical, so the row just
        // written is copied instead of gathered again; with S = 2, D = 4 rows 1 and 3 are copies.
        if (source_row == previous_row) {
            // Enlarging repeats whole output rows.
            std::memcpy(out, out - output_stride, output_stride);
            continue;
        }
        previous_row = source_row;
        const std::uint8_t* in = src + source_row * source_stride;
        for (std::uint64_t x = 0; x < destination.width; ++x) {
            const std::uint8_t* pixel = in + std::uint64_t{columns[x]} * PixelBytes;
            for (std::size_t c = 0; c < PixelBytes; ++c) out[x * PixelBytes + c] = pixel[c];
        }
    }
}

// ---- Convolution ----

// The largest fixed-point weight: the vector passes multiply int16 values.
constexpr double WEIGHT_LIMIT = 32767.0;
// Every normalized weight is at most 1, so 2^14 + 1 <= WEIGHT_LIMIT: no axis
// needs fewer fraction bits than this.
constexpr unsigned MIN_PRECISION = 14;

// How the taps of one axis are rounded up: the gray horizontal vector pass
// reads 4 taps at a time, the RGB one 2 or 4, the vertical pass any number.
enum class TapGroup : std::uint8_t { One = 1, PairOrFour = 2, Four = 4 };

// The filter geometry of one axis.
struct AxisGeometry {
    std::uint64_t source_length;
    double scale;  // s = S / D
    double filter_scale;  // f
    double support;  // r

    // Example: S = 4, D = 2 with adaptive support gives s = 2 and f = r = 2; with fixed support f
    // = r = 1 whatever the scale.
    AxisGeometry(std::uint64_t source, std::uint64_t output, bool adaptive)
        : source_length(source),
          scale(static_cast<double>(source) / static_cast<double>(output)),
          filter_scale(adaptive ? std::max(scale, 1.0) : 1.0),
          support(filter_scale) {}

    // The output pixel centre t + 0.5 mapped into source coordinates.
    [[nodiscard]] double centre(std::uint64_t t) const { return (static_cast<double>(t) + 0.5) * scale; }

    [[nodiscard]] double weight(std::uint64_t i, double c) const {
        // Adding 0.5 measures from the centre i + 0.5 of source pixel i.
        const double x = (static_cast<double>(i) - c + 0.5) / filter_scale;
        return std::max(0.0, 1.0 - std::abs(x));
    }

    // The window of output index t with its zero end weights dropped, and the
    // sum of its weights. Never empty: floor(c) lies inside it with a weight
    // of at least 1 - 0.5 / f.
    struct Window {
        std::uint64_t first, count;
        double sum;
    };
    // Example, S = 4, D = 2, f = r = 2, t = 0: c = 1, floor(-1) clamps to first = 0, ceil(3) gives
    // end = 3, and the weights are 0.75, 0.75, 0.25 with sum 1.75, none of them zero.
    [[nodiscard]] Window window(std::uint64_t t) const {
        const double c = centre(t);
        const double low = std::floor(c - support);
        const double high = std::ceil(c + support);
        std::uint64_t first = low > 0.0 ? static_cast<std::uint64_t>(low) : 0;
        const double length = static_cast<double>(source_length);
        std::uint64_t end = high < length ? static_cast<std::uint64_t>(high) : source_length;
        while (end > first && weight(first, c) == 0.0) ++first;
        while (end > first && weight(end - 1, c) == 0.0) --end;
        double sum = 0.0;
        for (std::uint64_t i = first; i < end; ++i) sum += weight(i, c);
        return {first, end - first, sum};
    }
};

// Tap counts the vector passes can read: PairOrFour turns 1 into 2, 3 into 4 and 5 into 8; Four
// turns 3 into 4.
std::uint64_t round_up(std::uint64_t value, TapGroup group) {
    switch (group) {
        case TapGroup::One: return value;
        case TapGroup::PairOrFour: return value <= 2 ? 2 : (value + 3) / 4 * 4;
        case TapGroup::Four: return (value + 3) / 4 * 4;
    }
    return value;
}

// Fills `table` for one axis of `output_length` indices: the windows, the
// precision (the most fraction bits, up to `max_precision`, that keep every
// weight within WEIGHT_LIMIT), and the weights in fixed point. A window whose
// padded taps would pass the end of the axis starts earlier instead, with
// zero weights before it; on an axis shorter than the taps it starts at 0.
// The table depends on nothing else, so a table built by an earlier call
// for the same key is kept as it is.
void build_axis(ResampleAxisTable& table, std::vector<double>& units, std::vector<std::uint32_t>& order,
                const AxisGeometry& axis, std::uint64_t output_length, bool adaptive, TapGroup group,
                unsigned max_precision) {
    const ResampleAxisKey key{axis.source_length, output_length, adaptive, static_cast<std::uint8_t>(group),
                              max_precision};
    // A matching key means the vectors already hold exactly this table; the key is cleared before
    // rebuilding so that a build interrupted by an exception is never taken as complete.
    if (table.key == key) return;
    table.key.reset();
    // First pass: the widest window gives the tap count and the largest normalized weight bounds
    // the precision.
    std::uint64_t widest = 1;
    double largest = 0.0;
    for (std::uint64_t t = 0; t < output_length; ++t) {
        const auto window = axis.window(t);
        widest = std::max(widest, window.count);
        const double c = axis.centre(t);
        for (std::uint64_t i = window.first; i < window.first + window.count; ++i) {
            largest = std::max(largest, axis.weight(i, c) / window.sum);
        }
    }
    unsigned precision = max_precision;
    // The + 1.0 covers the single unit a weight may gain from the remainder step. A lone weight of
    // 1 at 15 bits would give 32768 + 1, over the limit, so the loop stops at 14 bits (16385).
    while (precision > MIN_PRECISION && std::ldexp(largest, static_cast<int>(precision)) + 1.0 > WEIGHT_LIMIT) {
        --precision;
    }
    const double unit_scale = std::ldexp(1.0, static_cast<int>(precision));
    const std::uint64_t taps = round_up(widest, group);
    table.taps = taps;
    table.precision = precision;
    table.reach = 0;
    table.starts.resize(output_length);
    // Zero-filling first leaves every padded tap outside a window at weight zero.
    table.weights.assign(output_length * taps, 0);
    const std::int64_t unit_total = std::int64_t{1} << precision;
    for (std::uint64_t t = 0; t < output_length; ++t) {
        const auto window = axis.window(t);
        const double c = axis.centre(t);
        // Shifting the start keeps start + taps within the axis, so the passes never read past its
        // end. Example: S = 4, taps = 4, a window at 2 with 2 weights starts at 0, and its weights
        // land in tap slots 2 and 3.
        const std::uint64_t start =
            taps <= axis.source_length ? std::min(window.first, axis.source_length - taps) : 0;
        table.starts[t] = static_cast<std::uint32_t>(start);
        table.reach = std::max(table.reach, start + taps);
        // Offsets into the row so that weight k of the window lands on source index window.first +
        // k even when the start moved earlier.
        std::int16_t* fixed = table.weights.data() + t * taps + (window.first - start);
        // Round every weight down, then hand the units left over to the
        // largest remainders (the lower index first among equal ones).
        units.resize(window.count);
        // `units` is scratch shared by both axes; after this loop it holds each weight's
        // fractional part.
        std::int64_t given = 0;
        for (std::uint64_t k = 0; k < window.count; ++k) {
            units[k] = axis.weight(window.first + k, c) / window.sum * unit_scale;
            const double down = std::floor(units[k]);
            fixed[k] = static_cast<std::int16_t>(down);
            given += static_cast<std::int64_t>(down);
            units[k] -= down;
        }
        // Example at 14 bits for weights 3/7, 3/7, 1/7: the floors 7021, 7021 and 2340 give 16382,
        // so 2 units are left, and the two remainders of .71 get them, making the sum exactly
        // 16384.
        const auto left = static_cast<std::uint64_t>(
            std::clamp<std::int64_t>(unit_total - given, 0, static_cast<std::int64_t>(window.count)));
        if (left == 0) continue;
        order.resize(window.count);
        for (std::uint64_t k = 0; k < window.count; ++k) order[k] = static_cast<std::uint32_t>(k);
        // Ties go to the lower index, so the result depends only on the weights, not on the sort.
        const auto larger = [&](std::uint32_t a, std::uint32_t b) {
            return units[a] != units[b] ? units[a] > units[b] : a < b;
        };
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(left), order.end(), larger);
        for (std::uint64_t j = 0; j < left; ++j) ++fixed[order[j]];
    }
    // Set only after the whole table is written.
    table.key = key;
}

// A non-owning view of the table; it stays valid only while the table's vectors are not resized.
kernels::resample::AxisWeights weights_of(const ResampleAxisTable& table) {
    return {table.starts.data(), table.weights.data(), table.taps, table.precision, table.reach};
}

template <std::uint64_t Channels>
void convolve_rows(ResamplerState& state, const ResampleSource& source, const ResampleDestination& destination) {
    const kernels::KernelTable& kernels = kernels::active_kernels();
    const auto horizontal = Channels == 1 ? kernels.resample_horizontal_gray : kernels.resample_horizontal_rgb;
    const kernels::resample::AxisWeights columns = weights_of(state.columns);
    const ResampleAxisTable& rows = state.rows;
    const std::uint8_t* src = source.bytes.data();
    std::uint64_t source_stride = std::uint64_t{source.width} * Channels;
    // A source narrower than the horizontal taps is read from the zero-padded copy made by
    // `prepare_convolution`, whose rows are `taps` pixels long.
    if (source.width < columns.taps) {
        src = state.narrow_source.data();
        source_stride = columns.taps * Channels;
    }
    // Each horizontal call gets the bytes readable from its row start to the end of the image, so
    // the kernel can tell how far it may read.
    const std::uint64_t readable_total = std::uint64_t{source.height} * source_stride;
    const std::uint64_t row_samples = std::uint64_t{destination.width} * Channels;
    // Slots are forgotten on every call, because a slot filled during an earlier call may hold a
    // row of a different source.
    std::fill(state.ring_sources.begin(), state.ring_sources.end(), std::numeric_limits<std::uint64_t>::max());
    std::uint8_t* out = destination.bytes.data();
    for (std::uint64_t y = 0; y < destination.height; ++y) {
        const std::uint64_t start = rows.starts[y];
        for (std::uint64_t k = 0; k < rows.taps; ++k) {
            const std::uint64_t r = start + k;
            // An output row reads `taps` consecutive source rows, and consecutive integers modulo
            // `taps` are distinct, so the rows of one output row never share a slot. A row that
            // the next output row still needs keeps its slot and is not resampled again.
            const std::uint64_t slot = r % rows.taps;
            std::int16_t* ring_row = state.ring.data() + slot * row_samples;
            if (state.ring_sources[slot] != r) {
                const std::uint64_t offset = r * source_stride;
                horizontal(src + offset, readable_total - offset, ring_row, destination.width, columns);
                state.ring_sources[slot] = r;
            }
            state.tap_rows[k] = ring_row;
        }
        // Combines the `taps` cached rows with this output row's vertical weights into 8-bit
        // output.
        kernels.resample_vertical(state.tap_rows.data(), rows.weights.data() + y * rows.taps, rows.taps,
                                  rows.precision, out + y * row_samples, row_samples);
    }
}

// Builds both tables and sizes the buffers of one convolution. Throws
// std::bad_alloc or std::length_error when memory runs out.
bool prepare_convolution(ResamplerState& state, const ResampleSource& source, const ResampleDestination& destination,
                         bool adaptive) {
    namespace rs = kernels::resample;
    // The enum's value is the channel count.
    const std::uint64_t channels = static_cast<std::uint64_t>(source.pixel);
    build_axis(state.columns, state.remainders, state.remainder_order,
               AxisGeometry(source.width, destination.width, adaptive), destination.width, adaptive,
               channels == 1 ? TapGroup::Four : TapGroup::PairOrFour, rs::MAX_HORIZONTAL_PRECISION);
    // Both builds share the scratch vectors `remainders` and `remainder_order`, which is why they
    // run one after the other.
    build_axis(state.rows, state.remainders, state.remainder_order,
               AxisGeometry(source.height, destination.height, adaptive), destination.height, adaptive,
               TapGroup::One, rs::MAX_VERTICAL_PRECISION);
    std::uint64_t ring_length = 0;
    // The ring holds `rows.taps` rows of int16 samples at the output width; a product that
    // overflows is reported as an allocation failure through the false result.
    if (__builtin_mul_overflow(std::uint64_t{destination.width} * channels, state.rows.taps, &ring_length)) {
        return false;
    }
    state.ring.resize(ring_length);
    state.ring_sources.resize(state.rows.taps);
    state.tap_rows.resize(state.rows.taps);
    const std::uint64_t taps = state.columns.taps;
    // Rebuilt on every call that needs it, since it copies the source's bytes, not a function of
    // the sizes.
    if (source.width < taps) {
        // A few pixels wide: copy each row into `taps` pixels.
        const std::uint64_t row_bytes = std::uint64_t{source.width} * channels;
        const std::uint64_t padded_bytes = taps * channels;
        // The bytes past each copied row stay zero; the horizontal weights there are zero too.
        assign_zeros(state.narrow_source, std::uint64_t{source.height} * padded_bytes);
        for (std::uint64_t y = 0; y < source.height; ++y) {
            std::memcpy(state.narrow_source.data() + y * padded_bytes, source.bytes.data() + y * row_bytes, row_bytes);
        }
    }
    return true;
}

}  // namespace

// Both sides are checked before any buffer is sized, so that later products of sides cannot
// overflow.
std::expected<void, std::string> check_resample_sides(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return std::unexpected(EMPTY_IMAGE_DESCRIPTION);
    if (width >= SIDE_LIMIT || height >= SIDE_LIMIT) return std::unexpected(SIDE_TOO_LARGE_DESCRIPTION);
    return {};
}

void nearest_axis_indices(std::uint64_t source_length, std::uint64_t output_length,
                          std::vector<std::uint32_t>& indices) {
    // Every index is below `source_length`, itself below 2^32, so the narrowing cast keeps its
    // value.
    indices.resize(output_length);
    const double scale = static_cast<double>(source_length) / static_cast<double>(output_length);
    for (std::uint64_t t = 0; t < output_length; ++t) {
        indices[t] = static_cast<std::uint32_t>(nearest_index(scale, t, source_length));
    }
}

std::expected<ResampleSource, std::string> resample_source(std::uint64_t width, std::uint64_t height,
                                                           ResamplePixel pixel,
                                                           std::span<const std::uint8_t> bytes) {
    if (auto sides = check_resample_sides(width, height); !sides) return std::unexpected(std::move(sides.error()));
    // A longer buffer is accepted; only the first width * height * pixel bytes are read.
    if (bytes.size() < image_bytes(width, height, pixel)) {
        return std::unexpected(buffer_description("source buffer", bytes.size(), width, height, pixel));
    }
    return ResampleSource{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), pixel, bytes};
}

std::expected<ResampleSource, std::string> resample_exact_source(std::uint64_t width, std::uint64_t height,
                                                                 ResamplePixel pixel,
                                                                 std::span<const std::uint8_t> bytes) {
    // Size and too-short errors come from `resample_source`; only a longer buffer fails in the
    // check below.
    auto source = resample_source(width, height, pixel, bytes);
    if (source && bytes.size() != image_bytes(width, height, pixel)) {
        return std::unexpected(buffer_description("source buffer", bytes.size(), width, height, pixel));
    }
    return source;
}

std::expected<ResampleDestination, std::string> resample_destination(std::uint64_t width, std::uint64_t height,
                                                                     ResamplePixel pixel,
                                                                     std::span<std::uint8_t> bytes) {
    if (auto sides = check_resample_sides(width, height); !sides) return std::unexpected(std::move(sides.error()));
    // Unlike a source, a destination must match exactly, since every byte of it is written.
    if (bytes.size() != image_bytes(width, height, pixel)) {
        return std::unexpected(buffer_description("destination buffer", bytes.size(), width, height, pixel));
    }
    return ResampleDestination{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), pixel,
                               bytes};
}

std::expected<void, std::string> resample(ResamplerState& state, const ResampleSource& source,
                                          const ResampleDestination& destination, ResampleAlgorithm algorithm) {
    // Checked before any path runs, because both paths use one byte count per pixel for both
    // images.
    if (source.pixel != destination.pixel) return std::unexpected(PIXEL_MISMATCH_DESCRIPTION);
    bool adaptive = false;
    switch (algorithm) {
        case ResampleAlgorithm::Nearest: break;
        // Adaptive differs from fixed only in the flag, so it falls into the shared convolution
        // path.
        case ResampleAlgorithm::BilinearAdaptive: adaptive = true; [[fallthrough]];
        case ResampleAlgorithm::BilinearFixed: {
            try {
                if (!prepare_convolution(state, source, destination, adaptive)) {
                    return std::unexpected(TABLE_ALLOCATION_DESCRIPTION);
                }
            } catch (const std::bad_alloc&) {
                return std::unexpected(TABLE_ALLOCATION_DESCRIPTION);
            } catch (const std::length_error&) {
                return std::unexpected(TABLE_ALLOCATION_DESCRIPTION);
            }
            // Runs outside the try, since all allocation for this call happened during
            // preparation.
            switch (source.pixel) {
                case ResamplePixel::U8x1: convolve_rows<1>(state, source, destination); break;
                case ResamplePixel::U8x3: convolve_rows<3>(state, source, destination); break;
            }
            return {};
        }
    }
    // Only Nearest reaches this point, because the convolution path always returns inside the
    // switch.
    try {
        nearest_axis_indices(source.width, destination.width, state.nearest_columns);
    } catch (const std::bad_alloc&) {
        return std::unexpected(TABLE_ALLOCATION_DESCRIPTION);
    } catch (const std::length_error&) {
        return std::unexpected(TABLE_ALLOCATION_DESCRIPTION);
    }
    switch (source.pixel) {
        case ResamplePixel::U8x1: nearest_rows<1>(source, destination, state.nearest_columns); break;
        case ResamplePixel::U8x3: nearest_rows<3>(source, destination, state.nearest_columns); break;
    }
    return {};
}

}  // namespace tessalumen
