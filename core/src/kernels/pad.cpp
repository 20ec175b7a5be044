/*
 * Copies and fills rows of HWC byte rasters for cropping a strided window, constant padding (gray
 * or RGB), filling a rectangular window and reflect-101 padding. The loops check nothing, so the
 * caller sizes every buffer. Wherever a row repeats, it is written once and the other copies are
 * made with memcpy from bytes already written. Reflect-101 therefore builds every middle row
 * before it copies any border row.
 */
#include "kernels/pad.h"

#include <cstring>

#include "kernels/border.h"

namespace tessalumen::kernels::pad {
namespace {

constexpr std::uint64_t RGB = 3;

// Writes `pixels` (R, G, B) triples in sequence. A count of 0 writes nothing.
void fill_rgb_pixels(std::uint8_t* destination, std::uint64_t pixels, const std::array<std::uint8_t, 3>& fill) {
    for (std::uint64_t x = 0; x < pixels; ++x) {
        destination[x * RGB] = fill[0];
        destination[x * RGB + 1] = fill[1];
        destination[x * RGB + 2] = fill[2];
    }
}

// Fills `rows` whole rows: the first by `fill_row`, the rest as copies of it.
template <class FillRow>
void fill_rows(std::uint8_t* destination, std::uint64_t rows, std::uint64_t row_bytes, FillRow fill_row) {
    // With no rows or no bytes, `fill_row` is never called. Later rows copy row 0, so only that
    // row is built pixel by pixel.
    if (rows == 0 || row_bytes == 0) return;
    fill_row(destination);
    for (std::uint64_t r = 1; r < rows; ++r) std::memcpy(destination + r * row_bytes, destination, row_bytes);
}

}  // namespace

void crop_window(const std::uint8_t* source, std::uint64_t source_stride, std::uint64_t first, std::uint64_t rows,
                 std::uint64_t row_bytes, std::uint8_t* destination) {
    if (row_bytes == 0) return;
    for (std::uint64_t r = 0; r < rows; ++r)
        std::memcpy(destination + r * row_bytes, source + first + r * source_stride, row_bytes);
}

void constant(std::span<const std::uint8_t> source, std::uint64_t height, std::uint64_t width, std::uint64_t top,
              std::uint64_t left, std::uint64_t padded_width, std::uint8_t fill, std::span<std::uint8_t> destination) {
    // A padded width of 0 returns without writing anything.
    if (padded_width == 0) return;
    std::uint8_t* out = destination.data();
    // This is the right margin. For example, a padded width of 10 with left 2 and width 5 leaves 3
    // fill bytes.
    const std::uint64_t right = padded_width - left - width;
    std::memset(out, fill, top * padded_width);
    out += top * padded_width;
    for (std::uint64_t y = 0; y < height; ++y) {
        std::memset(out, fill, left);
        // Skipped when the width is 0, so an empty source's pointer is never passed to memcpy.
        if (width != 0) std::memcpy(out + left, source.data() + y * width, width);
        std::memset(out + left + width, fill, right);
        out += padded_width;
    }
    const std::uint64_t written = static_cast<std::uint64_t>(out - destination.data());
    // Everything after the middle rows becomes fill. For example, a size of 60 with padded width
    // 10, top 1 and height 3 leaves 60 - 40 = 20 bytes.
    std::memset(out, fill, destination.size() - written);
}

void constant_rgb(std::span<const std::uint8_t> source, std::uint64_t height, std::uint64_t width,
                  std::uint64_t top, std::uint64_t left, std::uint64_t padded_width,
                  const std::array<std::uint8_t, 3>& fill, std::span<std::uint8_t> destination) {
    if (padded_width == 0) return;
    if (fill[0] == fill[1] && fill[1] == fill[2]) {
        // A single repeated byte: the gray layout with every width counted in bytes.
        constant(source, height, width * RGB, top, left * RGB, padded_width * RGB, fill[0], destination);
        return;
    }
    const std::uint64_t row_bytes = padded_width * RGB;
    // For example, 90 destination bytes with a padded width of 10 pixels (30 bytes per row) give 3
    // rows.
    const std::uint64_t padded_height = destination.size() / row_bytes;
    const std::uint64_t right = padded_width - left - width;
    std::uint8_t* out = destination.data();
    auto fill_row = [&](std::uint8_t* row) { fill_rgb_pixels(row, padded_width, fill); };
    fill_rows(out, top, row_bytes, fill_row);
    for (std::uint64_t y = 0; y < height; ++y) {
        std::uint8_t* row = out + (top + y) * row_bytes;
        fill_rgb_pixels(row, left, fill);
        if (width != 0) std::memcpy(row + left * RGB, source.data() + y * width * RGB, width * RGB);
        fill_rgb_pixels(row + (left + width) * RGB, right, fill);
    }
    // The bottom margin is whatever rows remain after the top margin and the source rows.
    fill_rows(out + (top + height) * row_bytes, padded_height - top - height, row_bytes, fill_row);
}

void fill_window(std::uint8_t* raster, std::uint64_t width, std::uint64_t channels, std::uint64_t top,
                 std::uint64_t left, std::uint64_t rows, std::uint64_t columns, const std::array<std::uint8_t, 3>& fill) {
    if (rows == 0 || columns == 0) return;
    const std::uint64_t row_bytes = width * channels;
    const std::uint64_t window_bytes = columns * channels;
    // The window's first byte sits at row `top` and column `left`, with both offsets counted in
    // bytes.
    std::uint8_t* first = raster + top * row_bytes + left * channels;
    if (channels == RGB) {
        fill_rgb_pixels(first, columns, fill);
    } else {
        std::memset(first, fill[0], window_bytes);
    }
    // Rows after the first copy the first window row, stepping by the full raster row width.
    for (std::uint64_t r = 1; r < rows; ++r) std::memcpy(first + r * row_bytes, first, window_bytes);
}

void reflect101(const std::uint8_t* source, std::uint64_t height, std::uint64_t width, std::uint64_t channels,
                std::uint64_t top, std::uint64_t left, std::uint64_t padded_height, std::uint64_t padded_width,
                std::span<const std::uint64_t> border_columns, std::uint8_t* destination) {
    const std::uint64_t row_bytes = padded_width * channels;
    const std::uint64_t source_row_bytes = width * channels;
    // With no source rows there is nothing to reflect, and with empty rows there is nothing to
    // write.
    if (row_bytes == 0 || height == 0) return;
    const std::uint64_t right = padded_width - left - width;
    const std::uint64_t* left_columns = border_columns.data();
    // The offsets for the right margin follow the `left` offsets for the left margin.
    const std::uint64_t* right_columns = border_columns.data() + left;

    for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint8_t* in = source + y * source_row_bytes;
        std::uint8_t* out = destination + (top + y) * row_bytes;
        if (channels == RGB) {
            for (std::uint64_t x = 0; x < left; ++x) {
                // The offset is counted in bytes from the start of the source row, so it already
                // includes the factor of 3.
                const std::uint8_t* pixel = in + left_columns[x];
                out[x * RGB] = pixel[0];
                out[x * RGB + 1] = pixel[1];
                out[x * RGB + 2] = pixel[2];
            }
            std::memcpy(out + left * RGB, in, source_row_bytes);
            std::uint8_t* tail = out + (left + width) * RGB;
            for (std::uint64_t x = 0; x < right; ++x) {
                const std::uint8_t* pixel = in + right_columns[x];
                tail[x * RGB] = pixel[0];
                tail[x * RGB + 1] = pixel[1];
                tail[x * RGB + 2] = pixel[2];
            }
        } else {
            for (std::uint64_t x = 0; x < left; ++x) out[x] = in[left_columns[x]];
            std::memcpy(out + left, in, source_row_bytes);
            std::uint8_t* tail = out + left + width;
            for (std::uint64_t x = 0; x < right; ++x) tail[x] = in[right_columns[x]];
        }
    }
    // Border rows copy the finished middle row their reflection selects.
    const std::uint8_t* middle = destination + top * row_bytes;
    // A top row lies `top - y` rows before the first source row. `reflect101_before` maps that
    // distance to the index of a middle row.
    for (std::uint64_t y = 0; y < top; ++y)
        std::memcpy(destination + y * row_bytes, middle + border::reflect101_before(top - y, height) * row_bytes, row_bytes);
    // A bottom row's index is counted from the first middle row, `y - top`, and is mapped back
    // into 0..height - 1.
    for (std::uint64_t y = top + height; y < padded_height; ++y)
        std::memcpy(destination + y * row_bytes, middle + border::reflect101_at(y - top, height) * row_bytes, row_bytes);
}

}  // namespace tessalumen::kernels::pad
