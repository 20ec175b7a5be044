/*
 * Helpers for the codec tests that locate test data files, read them whole, and build small PNG
 * files byte by byte so a test controls each chunk. `make_png` writes the IHDR chunk, any extra
 * chunks, one zlib-compressed IDAT and an IEND chunk, each framed by `put_chunk` with a big-endian
 * length and a CRC. The remaining helpers take the typed samples out of a decoded image, wrap
 * sample vectors as image views, and build decode options.
 */
#pragma once
// Helpers shared by the codec tests: test data files and hand-built PNGs.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "model.h"

namespace tessalumen::io::testing {

using Bytes = U8Samples;

// `TESSALUMEN_TESTDATA_DIR` must be defined as a macro when the tests are compiled; `sub` is
// joined beneath it.
inline std::filesystem::path testdata_dir(const char* sub) {
    return std::filesystem::path(TESSALUMEN_TESTDATA_DIR) / sub;
}

// A file that cannot be opened reads as an empty vector rather than raising an error, so a test of
// a missing file fails on its contents.
inline Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Most significant byte first: 0x01020304 appends 01 02 03 04.
inline void put_be32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The length field counts only `data`, while the CRC covers the four type bytes plus the data,
// which is why `start` is taken after the length is written.
inline void put_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

struct Chunk {
    std::string type;
    Bytes data;
};

// A non-interlaced PNG whose rows (packed, without filter bytes) are stored
// with filter None, with `extra` chunks placed between IHDR and IDAT.
inline Bytes make_png(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                      std::uint8_t color_type, const std::vector<Bytes>& rows,
                      const std::vector<Chunk>& extra = {}) {
    Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    // Compression, filter and interlace method all 0: deflate, adaptive filtering, no interlace.
    ihdr.insert(ihdr.end(), {depth, color_type, 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    for (const Chunk& chunk : extra) put_chunk(out, chunk.type.c_str(), chunk.data);
    Bytes raw;
    for (const Bytes& row : rows) {
        // Each scanline begins with filter-type byte 0 (None), so `rows` must already hold packed
        // sample bytes of the right width.
        raw.push_back(0);
        raw.insert(raw.end(), row.begin(), row.end());
    }
    // `compressBound` gives the worst-case output size; the buffer is then shrunk to the length
    // `compress` reports.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(size);
    compress(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    z.resize(size);
    put_chunk(out, "IDAT", z);
    put_chunk(out, "IEND", {});
    return out;
}

// `std::get` throws `std::bad_variant_access` when the image holds the other sample width.
inline const U8Samples& u8(const DecodedImage& image) { return std::get<U8Samples>(image.samples); }
inline const U16Samples& u16(const DecodedImage& image) { return std::get<U16Samples>(image.samples); }

inline ImageView view_of(const U8Samples& s, std::size_t h, std::size_t w, PixelLayout layout) {
    return ImageView{U8SampleView(s), h, w, layout};
}
inline ImageView view_of(const U16Samples& s, std::size_t h, std::size_t w, PixelLayout layout) {
    return ImageView{U16SampleView(s), h, w, layout};
}

// Fields are given in aggregate order, maximum pixel count then mode; no limit is the default.
inline DecodeOptions mode(DecodeMode m, std::optional<std::size_t> max_pixels = std::nullopt) {
    return DecodeOptions{max_pixels, m};
}

}  // namespace tessalumen::io::testing
