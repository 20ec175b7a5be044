#include "kernels/remap.h"

#include <cmath>

#include "kernels/border.h"
#include "numeric.h"

namespace tessalumen::kernels::remap {
namespace {

// Perspective denominators smaller than this in magnitude map to the fill.
constexpr float PERSPECTIVE_MIN_DENOMINATOR = 1e-8f;

// Copies the source pixel at (u, v) under the border rule.
class PixelWriter {
public:
    explicit PixelWriter(const BorderedSource& source) : source_(source) {}

    void copy(std::int64_t u, std::int64_t v, std::uint8_t* out) const {
        const std::uint64_t width = source_.width;
        const std::uint64_t height = source_.height;
        std::uint64_t column = 0;
        std::uint64_t row = 0;
        if (source_.border == BorderMode::Reflect101) {
            column = border::reflect101(u, width);
            row = border::reflect101(v, height);
        } else if (u < 0 || v < 0 || static_cast<std::uint64_t>(u) >= width ||
                   static_cast<std::uint64_t>(v) >= height) {
            fill(out);
            return;
        } else {
            column = static_cast<std::uint64_t>(u);
            row = static_cast<std::uint64_t>(v);
        }
        const std::uint8_t* pixel = source_.data + (row * width + column) * source_.channels;
        for (std::uint64_t c = 0; c < source_.channels; ++c) out[c] = pixel[c];
    }

    void fill(std::uint8_t* out) const {
        for (std::uint64_t c = 0; c < source_.channels; ++c) out[c] = source_.fill[c];
    }

private:
    const BorderedSource& source_;
};

}  // namespace

void nearest_affine(const BorderedSource& source, const std::array<float, 6>& matrix, std::uint8_t* output) {
    const PixelWriter writer(source);
    const double m0 = matrix[0], m1 = matrix[1], m2 = matrix[2];
    const double m3 = matrix[3], m4 = matrix[4], m5 = matrix[5];
    std::uint8_t* out = output;
    for (std::uint64_t y = 0; y < source.height; ++y) {
        const double dy = static_cast<double>(y);
        const double row_u = m1 * dy + m2;
        const double row_v = m4 * dy + m5;
        for (std::uint64_t x = 0; x < source.width; ++x, out += source.channels) {
            const double dx = static_cast<double>(x);
            writer.copy(saturating_i64(std::round(m0 * dx + row_u)), saturating_i64(std::round(m3 * dx + row_v)),
                        out);
        }
    }
}

void nearest_perspective(const BorderedSource& source, const std::array<float, 9>& m, std::uint8_t* output) {
    const PixelWriter writer(source);
    std::uint8_t* out = output;
    for (std::uint64_t y = 0; y < source.height; ++y) {
        const float fy = static_cast<float>(y);
        const float by = m[1] * fy;
        const float ey = m[4] * fy;
        const float hy = m[7] * fy;
        for (std::uint64_t x = 0; x < source.width; ++x, out += source.channels) {
            const float fx = static_cast<float>(x);
            const float denominator = (m[6] * fx + hy) + m[8];
            if (!std::isfinite(denominator) || std::fabs(denominator) < PERSPECTIVE_MIN_DENOMINATOR) {
                writer.fill(out);
                continue;
            }
            const float sx = ((m[0] * fx + by) + m[2]) / denominator;
            const float sy = ((m[3] * fx + ey) + m[5]) / denominator;
            if (!std::isfinite(sx) || !std::isfinite(sy)) {
                writer.fill(out);
                continue;
            }
            writer.copy(saturating_i64(roundf(sx)), saturating_i64(roundf(sy)), out);
        }
    }
}

void prepare_nearest_axis(std::span<const float> map, std::int64_t* indices) {
    for (std::size_t i = 0; i < map.size(); ++i) indices[i] = saturating_i64(roundf(map[i]));
}

void nearest_axes(const BorderedSource& source, const std::int64_t* columns, const std::int64_t* rows,
                  std::uint8_t* output) {
    const PixelWriter writer(source);
    std::uint8_t* out = output;
    for (std::uint64_t y = 0; y < source.height; ++y) {
        for (std::uint64_t x = 0; x < source.width; ++x, out += source.channels) writer.copy(columns[x], rows[y], out);
    }
}

}  // namespace tessalumen::kernels::remap
