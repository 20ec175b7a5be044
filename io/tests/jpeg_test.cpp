// JPEG codec: real files, agreement with TurboJPEG, CMYK and YCCK, the scan
// limit, encoder checks and the per-thread handles.

#include "jpeg.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <random>
#include <thread>

#include "model.h"
#include "test_support.h"

namespace tessalumen::io {
namespace {

using testing::Bytes;
using testing::mode;
using testing::u8;

// ---- fixtures built with libjpeg directly -------------------------------------

// Compresses `pixels` (components per pixel given by the input colorspace)
// with the library defaults and then `configure`.
template <class Configure>
Bytes libjpeg_compress(const Bytes& pixels, int width, int height, int components, J_COLOR_SPACE in_space,
                       Configure configure) {
    // libjpeg requires the error manager to be set before jpeg_create_compress; with
    // jpeg_std_error a library error exits the process, so these fixtures count on valid
    // parameters.
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    // jpeg_mem_dest fills these with a malloc'd buffer and its size once compression finishes; the
    // bytes are copied out and the buffer released with std::free below.
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&info, &out, &out_size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    // The input colorspace and component count must be set before jpeg_set_defaults, which picks
    // the JPEG colorspace and tables from them.
    info.input_components = components;
    info.in_color_space = in_space;
    jpeg_set_defaults(&info);
    // `configure` runs after the defaults so it can override them, e.g. a scan script, a target
    // colorspace or a quality.
    configure(info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // Rows are tightly packed, so row y starts at y * width * components; the cast only
        // satisfies the non-const JSAMPROW type of the library's input pointer.
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + info.next_scanline * width * components);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // The file is copied into a Bytes before the library buffer is freed.
    Bytes file(out, out + out_size);
    std::free(out);
    jpeg_destroy_compress(&info);
    return file;
}

// Samples wrap every 256 steps, giving sharp edges: at y = 0, c = 0, x = 36 gives 252 and x = 37
// gives 259 & 255 = 3.
Bytes gradient(int width, int height, int components) {
    // Interleaved samples, one byte per component, rows tightly packed with no padding.
    Bytes pixels(static_cast<std::size_t>(width * height * components));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c)
                pixels[(y * width + x) * components + c] = static_cast<std::uint8_t>((x * 7 + y * 3 + c * 50) & 255);
    return pixels;
}

// A progressive gray file with exactly `scans` scans: the DC scan, the 63 AC
// coefficients one per scan at reduced precision, then refinement scans.
Bytes progressive_gray(int scans) {
    // Each entry is {components in scan, component indices, Ss, Se, Ah, Al}: the spectral range
    // and the successive-approximation high and low bits.
    std::vector<jpeg_scan_info> script;
    // Scan 1: the DC coefficient of the only component at full precision.
    script.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 0});
    // Scans 2 to 64: each AC coefficient k alone, with its lowest bit held back (Al = 1).
    for (int k = 1; k <= 63; ++k) script.push_back({1, {0, 0, 0, 0}, k, k, 0, 1});
    // Refinement scans send that held-back bit for coefficients 1, 2, …, added only while the
    // script is shorter than `scans`; after the 64 first-pass scans this adds scans - 64 of them.
    for (int k = 1; static_cast<int>(script.size()) < scans; ++k) script.push_back({1, {0, 0, 0, 0}, k, k, 1, 0});
    const Bytes pixels = gradient(32, 32, 1);
    // The script vector outlives the compression call, so the pointer stored in scan_info stays
    // valid.
    return libjpeg_compress(pixels, 32, 32, 1, JCS_GRAYSCALE, [&](jpeg_compress_struct& info) {
        info.scan_info = script.data();
        info.num_scans = static_cast<int>(script.size());
    });
}

// What TurboJPEG itself returns for a file, or nothing when it refuses it.
std::optional<Bytes> turbojpeg_decode(const Bytes& file, int pixel_format, int components) {
    // A fresh TurboJPEG handle per call, destroyed before returning on every path.
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    std::optional<Bytes> result;
    // The header read supplies the dimensions used to size the output buffer.
    if (tjDecompressHeader3(handle, file.data(), file.size(), &width, &height, &subsamp, &colorspace) == 0) {
        Bytes out(static_cast<std::size_t>(width * height * components));
        // The pitch is width * components, matching the tightly packed rows the codec returns;
        // TJFLAG_STOPONWARNING makes any warning a failure, so a file TurboJPEG only warns about
        // yields nothing here.
        if (tjDecompress2(handle, file.data(), file.size(), out.data(), width, width * components, height,
                          pixel_format, TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING) == 0) {
            result = std::move(out);
        }
    }
    tjDestroy(handle);
    return result;
}

int turbojpeg_subsampling(const Bytes& file) {
    tjhandle handle = tjInitDecompress();
    // A failed header read leaves subsamp at the -1 it starts with.
    int width = 0, height = 0, subsamp = -1, colorspace = 0;
    tjDecompressHeader3(handle, file.data(), file.size(), &width, &height, &subsamp, &colorspace);
    tjDestroy(handle);
    return subsamp;
}

// ---- decoding ---------------------------------------------------------------

TEST(JpegFiles, EachDecodesOrFailsCleanlyAndMatchesTurboJpeg) {
    // All tests here read fixtures from the `jpeg` test data directory.
    const auto dir = testing::testdata_dir("jpeg");
    // Files whose outcome is known; every other file must decode.
    const std::map<std::string, PixelLayout> gray = {
        {"bricks-gray.jpeg", PixelLayout::Gray}, {"peacock.grayscale.jpeg", PixelLayout::Gray}};
    // These files must fail; a file listed here that decodes is itself reported as an error.
    const std::set<std::string> failing = {
        "monkey12.jpg",                        // 12-bit samples
        "peacock.default.truncated.jpeg",      // ends inside the scan data
        "peacock.progressive.truncated.jpeg",  // (a warning, taken as a failure)
    };
    int decoded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The provenance note sits among the images but is not one.
        if (name == "PROVENANCE.md") continue;
        SCOPED_TRACE(name);
        const Bytes file = testing::read_file(entry.path());
        const auto out = decode_image(file, mode(DecodeMode::Unchanged));
        // Failures must be Decode errors carrying the library prefix and must belong to the known
        // list.
        if (!out) {
            EXPECT_EQ(out.error().kind, CodecErrorKind::Decode);
            EXPECT_TRUE(out.error().message.starts_with("TurboJPEG error: ")) << out.error().message;
            EXPECT_TRUE(failing.contains(name)) << "unexpected failure: " << out.error().message;
            continue;
        }
        EXPECT_FALSE(failing.contains(name)) << "expected a failure";
        ++decoded;
        // Gray files keep one channel in Unchanged mode; every other file in the set comes out as
        // RGB.
        const PixelLayout want = gray.contains(name) ? PixelLayout::Gray : PixelLayout::Rgb;
        EXPECT_EQ(out->layout, want);
        EXPECT_FALSE(out->has_transparency);
        const int components = static_cast<int>(channels_of(want));
        // The reference is decoded into the same layout so the two buffers compare byte for byte.
        const auto reference = turbojpeg_decode(file, want == PixelLayout::Gray ? TJPF_GRAY : TJPF_RGB, components);
        // When TurboJPEG refuses the file, e.g. on a warning, there is nothing to compare against.
        if (reference) {
            EXPECT_TRUE(u8(*out) == *reference) << "differs from TurboJPEG";
        }
        // Every mode of the same file agrees with converting the unchanged result.
        for (DecodeMode m : {DecodeMode::Gray, DecodeMode::Rgb, DecodeMode::Rgba}) {
            // Decoding straight into a mode and converting the Unchanged result afterwards must
            // give identical samples.
            const auto direct = decode_image(file, mode(m));
            const auto converted = DecodedImage::convert(*out, m);
            ASSERT_TRUE(direct && converted);
            EXPECT_EQ(direct->samples, converted->samples);
        }
    }
    // A lower bound on files decoded keeps the test from passing on an empty or mislocated
    // directory.
    EXPECT_GE(decoded, 20);
}

// A 12-bit file's header describes the image, so the size checks speak
// before the refusal of its samples.
TEST(JpegDecode, TwelveBitSamplesAreRefusedAfterTheSizeChecks) {
    // 227 x 149 = 33823 pixels.
    const Bytes file = testing::read_file(testing::testdata_dir("jpeg") / "monkey12.jpg");  // 227 x 149
    // A limit of 33822 is one pixel short, so the size check fires before the 12-bit precision is
    // ever rejected.
    const auto limited = decode_image(file, mode(DecodeMode::Unchanged, 33822));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, CodecErrorKind::LimitExceeded);
    EXPECT_EQ(limited.error().message, "image has 33823 pixels, exceeding the configured limit");
    // With no limit, or a limit exactly equal to the pixel count, the size check passes and the
    // precision refusal is what surfaces.
    for (const std::optional<std::size_t> limit : {std::optional<std::size_t>{}, std::optional<std::size_t>{33823}}) {
        const auto refused = decode_image(file, mode(DecodeMode::Unchanged, limit));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, CodecErrorKind::Decode);
        EXPECT_EQ(refused.error().message, "TurboJPEG error: Unsupported JPEG data precision 12");
    }
}

TEST(JpegDecode, GrayAndColorLayoutsPerMode) {
    // The empty configure keeps libjpeg's defaults for a 9 x 5 gray gradient.
    const Bytes gray_file = libjpeg_compress(gradient(9, 5, 1), 9, 5, 1, JCS_GRAYSCALE, [](auto&) {});
    const auto gray = decode_image(gray_file, mode(DecodeMode::Unchanged));
    ASSERT_TRUE(gray);
    EXPECT_EQ(gray->layout, PixelLayout::Gray);
    const auto gray_rgb = decode_image(gray_file, mode(DecodeMode::Rgb));
    ASSERT_TRUE(gray_rgb);
    ASSERT_EQ(u8(*gray_rgb).size(), 9u * 5 * 3);
    // 45 pixels; gray to RGB copies the gray value into each channel, checked here on red and
    // blue.
    for (std::size_t i = 0; i < 45; ++i) {
        EXPECT_EQ(u8(*gray_rgb)[3 * i], u8(*gray)[i]);
        EXPECT_EQ(u8(*gray_rgb)[3 * i + 2], u8(*gray)[i]);
    }
    const Bytes color_file = libjpeg_compress(gradient(9, 5, 3), 9, 5, 3, JCS_RGB, [](auto&) {});
    const auto rgba = decode_image(color_file, mode(DecodeMode::Rgba));
    ASSERT_TRUE(rgba);
    EXPECT_EQ(rgba->layout, PixelLayout::Rgba);
    // Rgba from a file without alpha has every fourth byte, the alpha, fully opaque.
    for (std::size_t i = 3; i < u8(*rgba).size(); i += 4) ASSERT_EQ(u8(*rgba)[i], 255);
}

TEST(JpegDecode, CmykAndYcckAreInvertedInkAmounts) {
    // Adobe files store inverted CMYK: 255 means no ink.
    Bytes stored(16 * 8 * 4);
    for (std::size_t i = 0; i < stored.size(); i += 4) {
        stored[i] = 255;      // no cyan
        stored[i + 1] = 127;  // half magenta
        stored[i + 2] = 0;    // full yellow
        stored[i + 3] = 255;  // no black
    }
    // The same stored values are written once as CMYK and once as YCCK, which libjpeg converts
    // from the CMYK input.
    for (J_COLOR_SPACE space : {JCS_CMYK, JCS_YCCK}) {
        SCOPED_TRACE(space == JCS_CMYK ? "CMYK" : "YCCK");
        const Bytes file = libjpeg_compress(stored, 16, 8, 4, JCS_CMYK, [&](jpeg_compress_struct& info) {
            jpeg_set_colorspace(&info, space);
            // Quality 100 keeps the decoded samples within a couple of steps of the stored values.
            jpeg_set_quality(&info, 100, TRUE);
        });
        // TurboJPEG's CMYK output is the stored, inverted form.
        const auto reference = turbojpeg_decode(file, TJPF_CMYK, 4);
        ASSERT_TRUE(reference);
        const auto cmyk = decode_image(file, mode(DecodeMode::Unchanged));
        ASSERT_TRUE(cmyk) << cmyk.error().message;
        EXPECT_EQ(cmyk->layout, PixelLayout::Cmyk);
        ASSERT_EQ(u8(*cmyk).size(), reference->size());
        // The codec reports ink amounts, so each sample is 255 minus TurboJPEG's: stored cyan 255
        // becomes 0, magenta 127 becomes 128, yellow 0 becomes 255.
        for (std::size_t i = 0; i < reference->size(); ++i) ASSERT_EQ(u8(*cmyk)[i], 255 - (*reference)[i]);
        EXPECT_NEAR(u8(*cmyk)[0], 0, 2);
        EXPECT_NEAR(u8(*cmyk)[1], 128, 2);
        EXPECT_NEAR(u8(*cmyk)[2], 255, 2);

        const auto rgb = decode_image(file, mode(DecodeMode::Rgb));
        ASSERT_TRUE(rgb);
        // Direct RGB decoding must equal converting the CMYK result.
        EXPECT_EQ(rgb->samples, DecodedImage::convert(*cmyk, DecodeMode::Rgb)->samples);
        // No cyan leaves red at 255, half magenta halves green, full yellow removes blue.
        EXPECT_NEAR(u8(*rgb)[0], 255, 2);  // red: no cyan
        EXPECT_NEAR(u8(*rgb)[1], 127, 2);  // green: half magenta
        EXPECT_NEAR(u8(*rgb)[2], 0, 2);    // blue: full yellow
    }
}

TEST(JpegDecode, ScanLimit) {
    // A script with exactly SCAN_LIMIT scans must still decode.
    const Bytes within = progressive_gray(jpeg::SCAN_LIMIT);
    const auto ok = decode_image(within, mode(DecodeMode::Unchanged));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->width, 32u);
    // One scan more is refused with the library's own progressive-scan message.
    const auto over = decode_image(progressive_gray(jpeg::SCAN_LIMIT + 1), mode(DecodeMode::Unchanged));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, CodecErrorKind::Decode);
    EXPECT_EQ(over.error().message, "TurboJPEG error: Progressive JPEG image has more than 100 scans");
}

TEST(JpegDecode, CorruptInputsFailAndLeaveTheHandleUsable) {
    const Bytes good = libjpeg_compress(gradient(40, 24, 3), 40, 24, 3, JCS_RGB, [](auto&) {});
    // Extraneous bytes between two markers: a warning, taken as a failure.
    Bytes extraneous = good;
    for (std::size_t i = 2; i + 1 < extraneous.size(); ++i) {
        if (extraneous[i] == 0xFF && extraneous[i + 1] == 0xDB) {
            extraneous.insert(extraneous.begin() + static_cast<std::ptrdiff_t>(i), {1, 2, 3});
            break;
        }
    }
    // A repeated start-of-image marker, half the file, only the first 20 bytes, and the extraneous
    // bytes.
    const Bytes cases[] = {
        {0xFF, 0xD8, 0xFF, 0xD8, 0, 0},
        Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
        Bytes(good.begin(), good.begin() + 20),
        extraneous,
    };
    for (const Bytes& file : cases) {
        const auto out = decode_image(file, mode(DecodeMode::Rgb));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, CodecErrorKind::Decode);
        EXPECT_TRUE(out.error().message.starts_with("TurboJPEG error: ")) << out.error().message;
        // After each failure the thread's decoder slot is released, and a valid file still decodes
        // with it.
        EXPECT_FALSE(jpeg::decoder_slot().in_use);
        ASSERT_TRUE(decode_image(good, mode(DecodeMode::Rgb)));
    }
}

// A copy of `file` with `bytes` inserted just before the first marker `marker`.
Bytes insert_before_marker(Bytes file, std::uint8_t marker, const Bytes& bytes) {
    // Starts past the start-of-image marker; only the first match gets the insertion.
    for (std::size_t i = 2; i + 1 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] == marker) {
            file.insert(file.begin() + static_cast<std::ptrdiff_t>(i), bytes.begin(), bytes.end());
            return file;
        }
    }
    // A missing marker fails the calling test and returns the file unchanged.
    ADD_FAILURE() << "marker not found";
    return file;
}

// An APP2 color profile marker holding `payload` as chunk `seq` of `count`.
Bytes icc_marker(std::uint8_t seq, std::uint8_t count, const Bytes& payload) {
    // The JPEG length field counts itself (2), the 12-byte identifier with its terminating zero,
    // the sequence and count bytes (2) and the payload; for a 3-byte payload that is 19.
    const std::size_t length = 2 + 12 + 2 + payload.size();
    // The length is stored big-endian, high byte first.
    Bytes out = {0xFF, 0xE2, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                 'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, seq, count};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(JpegDecode, LibraryMessagesAreTheFirstWarningUnlessAFatalErrorFollows) {
    const Bytes good = libjpeg_compress(gradient(40, 24, 3), 40, 24, 3, JCS_RGB, [](auto&) {});
    // Two components with an unknown colorspace give the header reader no colorspace to report.
    const Bytes two_components = libjpeg_compress(gradient(8, 8, 2), 8, 8, 2, JCS_UNKNOWN, [](auto&) {});
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    // Each case pins the full message; the table groups them by which message wins when several
    // arise.
    const Case cases[] = {
        // A warning alone fails the call with its own text.
        {"extraneous bytes", insert_before_marker(good, 0xDB, {1, 2, 3}),
         "TurboJPEG error: Corrupt JPEG data: 3 extraneous bytes before marker 0xdb"},
        {"cut in the scan data", Bytes(good.begin(), good.end() - 20), "TurboJPEG error: Premature end of JPEG file"},
        {"bad color profile", insert_before_marker(good, 0xDB, icc_marker(0, 1, {1, 2, 3})),
         "TurboJPEG error: Corrupt JPEG data: bad ICC marker"},
        // A fatal error after a warning replaces the warning's text.
        {"extraneous bytes, then a reserved marker", insert_before_marker(good, 0xDB, {1, 2, 3, 0xFF, 0x02}),
         "TurboJPEG error: Unsupported marker type 0x02"},
        {"cut in the header", Bytes(good.begin(), good.begin() + 300),
         "TurboJPEG error: Invalid JPEG file structure: missing SOS marker"},
        {"no image", {0xFF, 0xD8, 0xFF, 0xD9}, "TurboJPEG error: JPEG datastream contains no image"},
        {"no image, only zeros", {0xFF, 0xD8, 0, 0, 0, 0}, "TurboJPEG error: JPEG datastream contains no image"},
        // The header reader's own refusal outranks a warning.
        {"two components", two_components,
         "TurboJPEG error: tj3DecompressHeader(): Could not determine colorspace of JPEG image"},
        {"two components after extraneous bytes", insert_before_marker(two_components, 0xDB, {1, 2, 3}),
         "TurboJPEG error: tj3DecompressHeader(): Could not determine colorspace of JPEG image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Unchanged mode so no conversion can add its own failure.
        const auto out = decode_image(c.file, mode(DecodeMode::Unchanged));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, CodecErrorKind::Decode);
        EXPECT_EQ(out.error().message, c.message);
    }
    // A well-formed profile is no warning.
    EXPECT_TRUE(decode_image(insert_before_marker(good, 0xDB, icc_marker(1, 1, {1, 2, 3})), mode(DecodeMode::Rgb)));
}

TEST(JpegDecode, HugeHeaderFailsBeforeAllocating) {
    Bytes file = libjpeg_compress(gradient(8, 8, 3), 8, 8, 3, JCS_RGB, [](auto&) {});
    // Patch the frame header to 65000 x 65000.
    for (std::size_t i = 0; i + 8 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] == 0xC0) {
            // 0xFDE8 is 65000 for both height and width.
            file[i + 5] = 0xFD, file[i + 6] = 0xE8, file[i + 7] = 0xFD, file[i + 8] = 0xE8;
            break;
        }
    }
    const auto out = decode_image(file, mode(DecodeMode::Rgb));
    ASSERT_FALSE(out);
    // With no pixel limit the memory ceiling refuses the 65000 x 65000 header before any buffer is
    // allocated.
    EXPECT_EQ(out.error().message, "decoded image exceeds the supported memory limit");
    const auto limited = decode_image(file, mode(DecodeMode::Rgb, 1000));
    ASSERT_FALSE(limited);
    // With a limit, the pixel count check speaks first: 65000 * 65000 = 4225000000.
    EXPECT_EQ(limited.error().message, "image has 4225000000 pixels, exceeding the configured limit");
}

// ---- encoding ---------------------------------------------------------------

TEST(JpegEncode, ParameterChecksInOrder) {
    // 4 x 4 buffers sized for their layouts; contents do not matter since every case fails on
    // parameters.
    const U8Samples rgba(4 * 4 * 4), rgb(4 * 4 * 3), cmyk(4 * 4 * 4);
    const U16Samples rgba16(4 * 4 * 4);
    struct Case {
        ImageView view;
        std::uint8_t quality;
        CodecErrorKind kind;
        const char* message;
    };
    // The order of checks shows in the cases: quality before sample type, since 16-bit input with
    // quality 101 reports quality; sample type before alpha, since 16-bit RGBA reports uint8; then
    // alpha; then CMYK, which alone is Unsupported.
    const Case cases[] = {
        {testing::view_of(rgb, 4, 4, PixelLayout::Rgb), 0, CodecErrorKind::InvalidInput, "JPEG quality must be between 1 and 100"},
        {testing::view_of(rgba16, 4, 4, PixelLayout::Rgba), 101, CodecErrorKind::InvalidInput, "JPEG quality must be between 1 and 100"},
        {testing::view_of(rgba16, 4, 4, PixelLayout::Rgba), 90, CodecErrorKind::InvalidInput, "JPEG encoding requires uint8 pixels"},
        {testing::view_of(rgba, 4, 4, PixelLayout::Rgba), 90, CodecErrorKind::InvalidInput, "JPEG does not support alpha channels"},
        {testing::view_of(U8Samples(32), 4, 4, PixelLayout::GrayAlpha), 90, CodecErrorKind::InvalidInput, "JPEG does not support alpha channels"},
        {testing::view_of(cmyk, 4, 4, PixelLayout::Cmyk), 90, CodecErrorKind::Unsupported, "CMYK JPEG encoding is not supported"},
    };
    for (const Case& c : cases) {
        const auto out = encode_image_view(c.view, ImageFormat::Jpeg, c.quality);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, c.kind);
        EXPECT_EQ(out.error().message, c.message);
    }
    // Quality 1 and 100 are the inclusive bounds and both encode.
    for (std::uint8_t q : {1, 100}) EXPECT_TRUE(encode_image_view(testing::view_of(rgb, 4, 4, PixelLayout::Rgb), ImageFormat::Jpeg, q));
}

TEST(JpegEncode, SameBytesAsTurboJpegAndRoundTrips) {
    // Environment switches of TurboJPEG would change its output; keep them off.
    for (const char* name : {"TJ_OPTIMIZE", "TJ_ARITHMETIC", "TJ_RESTART", "TJ_PROGRESSIVE"}) unsetenv(name);
    // A 1 x 1 image, an odd size that is not a multiple of the block size, and a block-aligned
    // one.
    for (const auto& [h, w] : {std::pair<int, int>{1, 1}, {17, 31}, {64, 48}}) {
        for (PixelLayout layout : {PixelLayout::Gray, PixelLayout::Rgb}) {
            const int components = static_cast<int>(channels_of(layout));
            const Bytes pixels = gradient(w, h, components);
            for (std::uint8_t quality : {1, 75, 95, 100}) {
                SCOPED_TRACE(::testing::Message() << w << "x" << h << " layout " << int(layout) << " q" << int(quality));
                const auto ours = encode_image_view(testing::view_of(pixels, h, w, layout), ImageFormat::Jpeg, quality);
                ASSERT_TRUE(ours) << ours.error().message;

                tjhandle handle = tjInitCompress();
                unsigned char* theirs = nullptr;
                unsigned long size = 0;
                // The reference uses 4:2:0 for color and gray sampling for gray, with the accurate
                // DCT; the codec's output must match it byte for byte.
                ASSERT_EQ(tjCompress2(handle, pixels.data(), w, w * components, h,
                                      layout == PixelLayout::Gray ? TJPF_GRAY : TJPF_RGB, &theirs, &size,
                                      layout == PixelLayout::Gray ? TJSAMP_GRAY : TJSAMP_420, quality,
                                      TJFLAG_ACCURATEDCT),
                          0);
                EXPECT_TRUE(Bytes(theirs, theirs + size) == *ours);
                tjFree(theirs);
                tjDestroy(handle);

                // The subsampling read back from our file confirms the same choice.
                EXPECT_EQ(turbojpeg_subsampling(*ours), layout == PixelLayout::Gray ? TJSAMP_GRAY : TJSAMP_420);
                const auto back = decode_image(*ours, mode(DecodeMode::Unchanged));
                ASSERT_TRUE(back);
                EXPECT_EQ(back->layout, layout);
                EXPECT_EQ(back->width, static_cast<std::size_t>(w));
                EXPECT_EQ(back->height, static_cast<std::size_t>(h));
                // Only quality 100 is checked for closeness, as lower qualities lose detail by
                // design.
                if (quality == 100) {
                    // The test pattern has sharp wraps, which 4:2:0 chroma blurs.
                    double error = 0;
                    for (std::size_t i = 0; i < pixels.size(); ++i) error += std::abs(int(pixels[i]) - int(u8(*back)[i]));
                    // Mean absolute error per sample: under 1 for gray, under 10 for color, where
                    // 4:2:0 chroma smears the gradient's wraps.
                    EXPECT_LT(error / static_cast<double>(pixels.size()), layout == PixelLayout::Gray ? 1.0 : 10.0);
                }
            }
        }
    }
}

// ---- per-thread handles -------------------------------------------------------

TEST(JpegHandles, ReusedOnAThreadSeparateAcrossThreads) {
    const Bytes file = libjpeg_compress(gradient(16, 16, 3), 16, 16, 3, JCS_RGB, [](auto&) {});
    const U8Samples pixels = gradient(16, 16, 3);
    // The first decode and encode on this thread create the thread's handles.
    ASSERT_TRUE(decode_image(file, mode(DecodeMode::Rgb)));
    ASSERT_TRUE(encode_image_view(testing::view_of(pixels, 16, 16, PixelLayout::Rgb), ImageFormat::Jpeg, 90));
    const void* decoder = jpeg::decoder_slot().handle;
    const void* encoder = jpeg::encoder_slot().handle;
    ASSERT_NE(decoder, nullptr);
    ASSERT_NE(encoder, nullptr);
    ASSERT_TRUE(decode_image(file, mode(DecodeMode::Rgb)));
    ASSERT_TRUE(encode_image_view(testing::view_of(pixels, 16, 16, PixelLayout::Rgb), ImageFormat::Jpeg, 90));
    // Repeating the calls keeps the same handle pointers, so each slot is reused on its thread.
    EXPECT_EQ(jpeg::decoder_slot().handle, decoder);
    EXPECT_EQ(jpeg::encoder_slot().handle, encoder);

    std::vector<const void*> seen(2);
    std::vector<bool> ok(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // Slots are per thread, so a new thread sees none until its first decode.
            EXPECT_EQ(jpeg::decoder_slot().handle, nullptr);  // a fresh thread starts empty
            bool good = true;
            // Fifty decodes in a row on the same thread exercise reuse of that thread's handle.
            for (int i = 0; i < 50; ++i) good = good && decode_image(file, mode(DecodeMode::Rgb)).has_value();
            ok[t] = good;
            seen[t] = jpeg::decoder_slot().handle;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(ok[0] && ok[1]);
    EXPECT_NE(seen[0], nullptr);
    // Each thread ended up with its own handle, distinct from the main thread's.
    EXPECT_NE(seen[0], decoder);
    EXPECT_NE(seen[1], decoder);
}

TEST(JpegHandles, BusySlotsRefuseReentrantUse) {
    const Bytes file = libjpeg_compress(gradient(8, 8, 1), 8, 8, 1, JCS_GRAYSCALE, [](auto&) {});
    const U8Samples pixels(64, 9);
    {
        // Holding the decoder slot makes it look busy to any decode on this thread.
        const jpeg::SlotHold hold(jpeg::SlotHold::Slot::Decoder);
        ASSERT_TRUE(hold.held());
        const auto out = decode_image(file, mode(DecodeMode::Gray));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, CodecErrorKind::Decode);
        // A busy decoder gives a Decode error rather than reentering the handle.
        EXPECT_EQ(out.error().message, "JPEG decoder is already in use");
        // The encoder is a separate slot.
        EXPECT_TRUE(encode_image_view(testing::view_of(pixels, 8, 8, PixelLayout::Gray), ImageFormat::Jpeg, 80));
    }
    {
        // The same with the encoder slot; its refusal is an Encode error.
        const jpeg::SlotHold hold(jpeg::SlotHold::Slot::Encoder);
        const auto out = encode_image_view(testing::view_of(pixels, 8, 8, PixelLayout::Gray), ImageFormat::Jpeg, 80);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, CodecErrorKind::Encode);
        EXPECT_EQ(out.error().message, "JPEG encoder is already in use");
    }
    // Both holds are gone once their scopes end, so decoding works again.
    EXPECT_TRUE(decode_image(file, mode(DecodeMode::Gray)));
}

}  // namespace
}  // namespace tessalumen::io
