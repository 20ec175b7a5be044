/*
 * Holds the image model shared by both codecs: size checks against the decoded-byte cap, layout
 * conversion of decoded images, and the two library entry points. decode_image sniffs the file
 * signature and hands the bytes to the JPEG or PNG decoder. Decoders call validate_dimensions
 * before they allocate, and can finish with DecodedImage::convert, which runs convert_samples over
 * whichever sample width the image holds. encode_image_view checks a borrowed view with
 * ImageView::validate before handing it to an encoder. Any product that wraps size_t is reported
 * as output_too_large.
 */
#include "model.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "jpeg.h"
#include "png_codec.h"

namespace tessalumen::io {
namespace {

constexpr std::string_view MSG_DIMENSIONS_NOT_POSITIVE = "image dimensions must be positive";
constexpr std::string_view MSG_BUFFER_SHAPE_MISMATCH = "pixel buffer length does not match image shape";
constexpr std::string_view MSG_CMYK16_UNSUPPORTED = "16-bit CMYK conversion is unsupported";
constexpr std::string_view MSG_CONVERSION_UNSUPPORTED = "requested color conversion is unsupported";
constexpr std::string_view MSG_ALLOCATION_FAILED = "image allocation failed";


// Returns false when a * b wraps; callers then report the size as too large instead of using the
// wrapped value.
[[nodiscard]] bool multiply(std::size_t a, std::size_t b, std::size_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// Unchanged maps to nothing, which convert reads as keeping the image's current layout.
[[nodiscard]] std::optional<PixelLayout> layout_for(DecodeMode mode) {
    switch (mode) {
        case DecodeMode::Unchanged: return std::nullopt;
        case DecodeMode::Gray: return PixelLayout::Gray;
        case DecodeMode::Rgb: return PixelLayout::Rgb;
        case DecodeMode::Rgba: return PixelLayout::Rgba;
    }
    return std::nullopt;
}

// BT.601 luma with integer weights; the sum of the weights is 1000, so the
// result never exceeds the largest input and 65535 * 1000 + 500 fits 32 bits.
template <class T>
[[nodiscard]] inline T luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    // Example: pure red (255, 0, 0) gives (76245 + 500) / 1000 = 76.
    return static_cast<T>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

// Ink amounts to light: both factors are at most 255, so the product and the
// rounding term stay below 2^16.
[[nodiscard]] inline std::uint8_t cmyk_channel(std::uint32_t ink, std::uint32_t black) {
    // Example: ink 128 with no black gives (127 * 255 + 127) / 255 = 127; full ink or full black
    // gives 0.
    return static_cast<std::uint8_t>(((255u - ink) * (255u - black) + 127u) / 255u);
}

// Reads pixels * channels_of(from) samples from `in`. A source without alpha gets the type's
// maximum as alpha, and alpha is dropped when the target is Gray or Rgb.
template <class Buffer>
CodecResult<Buffer> convert_samples(const Buffer& in, std::size_t pixels, PixelLayout from, PixelLayout to) {
    using T = typename Buffer::value_type;
    // The opaque value for the sample type: 255 for U8, 65535 for U16.
    constexpr std::uint32_t max = std::numeric_limits<T>::max();
    const std::size_t out_channels = channels_of(to);
    // Only the three layouts a DecodeMode can name are valid targets; GrayAlpha and Cmyk targets
    // fail here, before any allocation.
    if (to != PixelLayout::Gray && to != PixelLayout::Rgb && to != PixelLayout::Rgba) {
        return fail_codec(CodecErrorKind::Unsupported, MSG_CONVERSION_UNSUPPORTED);
    }
    Buffer out;
    try {
        out.resize(pixels * out_channels);
    } catch (const std::bad_alloc&) {
        // An allocation failure becomes a LimitExceeded result rather than an exception.
        return fail_codec(CodecErrorKind::LimitExceeded, MSG_ALLOCATION_FAILED);
    }
    const T* src = in.data();
    T* dst = out.data();
    const std::size_t in_channels = channels_of(from);
    for (std::size_t i = 0; i < pixels; ++i, src += in_channels, dst += out_channels) {
        std::uint32_t r = 0, g = 0, b = 0, a = max;
        switch (from) {
            case PixelLayout::Gray: r = g = b = src[0]; break;
            case PixelLayout::GrayAlpha: r = g = b = src[0]; a = src[1]; break;
            case PixelLayout::Rgb: r = src[0]; g = src[1]; b = src[2]; break;
            case PixelLayout::Rgba: r = src[0]; g = src[1]; b = src[2]; a = src[3]; break;
            case PixelLayout::Cmyk:
                r = cmyk_channel(src[0], src[3]);
                g = cmyk_channel(src[1], src[3]);
                b = cmyk_channel(src[2], src[3]);
                // The 8-bit maximum is correct here only because convert rejects 16-bit CMYK
                // before calling this.
                a = 255;
                break;
        }
        switch (to) {
            // Gray output keeps no alpha, so any source alpha is lost.
            case PixelLayout::Gray: dst[0] = luma<T>(r, g, b); break;
            case PixelLayout::Rgb:
                dst[0] = static_cast<T>(r); dst[1] = static_cast<T>(g); dst[2] = static_cast<T>(b);
                break;
            case PixelLayout::Rgba:
                dst[0] = static_cast<T>(r); dst[1] = static_cast<T>(g); dst[2] = static_cast<T>(b);
                dst[3] = static_cast<T>(a);
                break;
            case PixelLayout::GrayAlpha:
            case PixelLayout::Cmyk: break;  // rejected above
        }
    }
    return out;
}

}  // namespace

// Checks run in order: zero sides, then the optional pixel limit, then the byte size. Example:
// 32768 x 8192 pixels with 4 one-byte channels is exactly 2^30 bytes and passes.
CodecStatus validate_dimensions(std::size_t width, std::size_t height, std::size_t channels,
                                std::size_t bytes_per_sample,
                                std::optional<std::size_t> max_pixels) {
    if (width == 0 || height == 0) {
        return fail_codec(CodecErrorKind::Decode, MSG_DIMENSIONS_NOT_POSITIVE);
    }
    std::size_t pixels = 0;
    if (!multiply(width, height, pixels)) return std::unexpected(output_too_large());
    if (max_pixels && pixels > *max_pixels) {
        return fail_codec(CodecErrorKind::LimitExceeded,
                          "image has " + std::to_string(pixels) +
                              " pixels, exceeding the configured limit");
    }
    std::size_t samples = 0, bytes = 0;
    if (!multiply(pixels, channels, samples) || !multiply(samples, bytes_per_sample, bytes) ||
        bytes > MAX_DECODED_BYTES) {
        return std::unexpected(output_too_large());
    }
    return {};
}

// Same shape and byte-cap checks as validate_dimensions, but failures are InvalidInput because the
// view comes from the caller.
CodecStatus ImageView::validate() const {
    if (height == 0 || width == 0) {
        return fail_codec(CodecErrorKind::InvalidInput, MSG_DIMENSIONS_NOT_POSITIVE);
    }
    std::size_t pixels = 0, expected = 0;
    if (!multiply(height, width, pixels) || !multiply(pixels, channels_of(layout), expected)) {
        return std::unexpected(output_too_large());
    }
    // The span length counts samples, not bytes, so it is compared with pixels * channels.
    const std::size_t count = std::visit([](const auto& view) { return view.size(); }, samples);
    if (count != expected) {
        return fail_codec(CodecErrorKind::InvalidInput, MSG_BUFFER_SHAPE_MISMATCH);
    }
    // U16 views take two bytes per sample for the cap check.
    const std::size_t sample_bytes = std::holds_alternative<U16SampleView>(samples) ? 2 : 1;
    std::size_t bytes = 0;
    if (!multiply(expected, sample_bytes, bytes) || bytes > MAX_DECODED_BYTES) {
        return std::unexpected(output_too_large());
    }
    return {};
}

CodecResult<DecodedImage> DecodedImage::convert(DecodedImage image, DecodeMode mode) {
    const std::optional<PixelLayout> target = layout_for(mode);
    // Returns the image untouched, buffer and flags included, when the mode is Unchanged or the
    // layout already matches.
    if (!target || *target == image.layout) return image;
    // The CMYK formula assumes 8-bit ink, so 16-bit CMYK is refused.
    if (is_u16(image.samples) && image.layout == PixelLayout::Cmyk) {
        return fail_codec(CodecErrorKind::Unsupported, MSG_CMYK16_UNSUPPORTED);
    }
    // Relies on the DecodedImage invariant that the sides are at least 1 and match the buffer.
    const std::size_t pixels = image.height * image.width;
    auto converted = std::visit(
        [&](const auto& buffer) -> CodecResult<Samples> {
            auto out = convert_samples(buffer, pixels, image.layout, *target);
            if (!out) return std::unexpected(std::move(out.error()));
            return Samples(std::move(*out));
        },
        image.samples);
    // On failure the consumed image is dropped with its buffer.
    if (!converted) return std::unexpected(std::move(converted.error()));
    image.samples = std::move(*converted);  // releases the input buffer
    // has_transparency is left as it was, even when the new layout has no alpha.
    image.layout = *target;
    return image;
}

// Input shorter than a signature matches nothing, so empty data yields no format.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> data) noexcept {
    const auto starts_with = [data](std::span<const std::uint8_t> signature) {
        return data.size() >= signature.size() && std::equal(signature.begin(), signature.end(), data.begin());
    };
    if (starts_with(JPEG_SIGNATURE)) return ImageFormat::Jpeg;
    if (starts_with(PNG_SIGNATURE)) return ImageFormat::Png;
    return std::nullopt;
}

CodecResult<DecodedImage> decode_image(std::span<const std::uint8_t> data,
                                       const DecodeOptions& options) {
    const std::optional<ImageFormat> format = sniff_image_format(data);
    // An empty optional compares unequal to both formats and falls through to the Unsupported
    // error.
    if (format == ImageFormat::Jpeg) return jpeg::decode(data, options);
    if (format == ImageFormat::Png) return png::decode(data, options);
    return fail_codec(CodecErrorKind::Unsupported, UNSUPPORTED_FORMAT_MESSAGE);
}

CodecResult<Bytes> encode_image_view(const ImageView& view, ImageFormat format,
                                                         std::uint8_t parameter) {
    // Encoders may then assume the sample count matches the shape and stays within
    // MAX_DECODED_BYTES.
    if (auto valid = view.validate(); !valid) return std::unexpected(std::move(valid.error()));
    switch (format) {
        case ImageFormat::Png: return png::encode_view(view, parameter);
        case ImageFormat::Jpeg: return jpeg::encode(view, parameter);
    }
    // Reached only for a format value outside the enumeration.
    return fail_codec(CodecErrorKind::InvalidInput, UNSUPPORTED_FORMAT_MESSAGE);
}

}  // namespace tessalumen::io
