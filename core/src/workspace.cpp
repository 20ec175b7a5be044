/*
 * Implements buffer reuse inside one workspace. take_u8 hands out a pooled byte buffer with enough
 * capacity or allocates a new one, recycle_u8 returns buffers to the fixed two-slot pool, and the
 * staged variants go through these only when reuse is requested. The noise block is sized once and
 * then kept. retained_capacities and retained_bytes measure what a workspace still holds, so that
 * worth_retaining can decide against the retention limit whether the pool keeps it.
 */
#include "workspace.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "numeric.h"
#include "validation.h"

namespace tessalumen {

namespace {

// A new buffer whose bytes the caller overwrites, so they are not cleared.
CoreResult<Bytes> new_buffer(std::size_t len) {
    // An allocation failure becomes a Runtime error instead of an exception. length_error covers a
    // len beyond the vector's max_size.
    try {
        return Bytes(len);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail_runtime(OUTPUT_ALLOCATION_MESSAGE);
}

}  // namespace

// Each cutoff is 2^64 divided by the element size (4, 8 and 16 bytes), so the plain multiplies
// below cannot wrap. For example, 2^62 * 4 would reach 2^64.
std::optional<std::uint64_t> retained_bytes(const RetainedCapacities& c) {
    // Element counts this large cannot be expressed in bytes.
    if (c.noise_values >= (1ull << 62) || c.remap_8_byte >= (1ull << 61) ||
        c.remap_16_byte >= (1ull << 60)) {
        return std::nullopt;
    }
    std::uint64_t total = c.pooled_bytes;
    // blur_values has no cutoff, so its doubling saturates instead.
    total = saturating_add(total, saturating_mul(c.blur_values, 2));
    total = saturating_add(total, c.noise_values * 4);
    total = saturating_add(total, c.remap_8_byte * 8);
    total = saturating_add(total, c.remap_16_byte * 16);
    return total;
}

bool worth_retaining(const RetainedCapacities& capacities) {
    const auto bytes = retained_bytes(capacities);
    return bytes.has_value() && *bytes <= WORKSPACE_RETENTION_LIMIT;
}

CoreResult<Bytes> Workspace::take_u8(std::size_t len) {
    // Example: with pool capacities {100, 4000} and len 1000, the first buffer is skipped and the
    // second is taken.
    for (std::size_t i = 0; i < pooled_; ++i) {
        if (byte_pool_[i].capacity() < len) {
            continue;
        }
        Bytes taken = std::move(byte_pool_[i]);
        --pooled_;
        // Moving the last pooled buffer into the gap keeps the first pooled_ slots filled without
        // shifting the others.
        if (i != pooled_) {
            byte_pool_[i] = std::move(byte_pool_[pooled_]);
        }
        // Resets the vacated slot to an empty vector, so it holds no capacity.
        byte_pool_[pooled_] = Bytes();
        taken.resize(len);  // within capacity: no allocation, and no byte is written
        return taken;
    }
    return new_buffer(len);
}

void Workspace::recycle_u8(Bytes buffer) {
    // With both slots full, the buffer is destroyed on return and its memory is freed.
    if (pooled_ < BYTE_POOL_LIMIT) {
        byte_pool_[pooled_++] = std::move(buffer);
    }
}

CoreResult<Bytes> Workspace::take_staged_u8(std::size_t len, bool reuse) {
    if (reuse) {
        return take_u8(len);
    }
    return new_buffer(len);
}

void Workspace::recycle_staged_u8(Bytes buffer, bool reuse) {
    if (reuse) {
        recycle_u8(std::move(buffer));
    }
}

CoreResult<std::span<float>> Workspace::noise_block() {
    if (noise_block_.size() != NOISE_BLOCK_LENGTH) {
        try {
            // Runs only while the size differs, so later calls return the same storage. bad_alloc
            // is turned into a Runtime error.
            noise_block_.reserve(NOISE_BLOCK_LENGTH);
            noise_block_.resize(NOISE_BLOCK_LENGTH);
        } catch (const std::bad_alloc&) {
            return fail_runtime(NOISE_WORKSPACE_ALLOCATION_FAILED);
        }
    }
    return std::span<float>(noise_block_);
}

RetainedCapacities Workspace::retained_capacities() const {
    RetainedCapacities c;
    // Counts only the first pooled_ slots; the unused slots are not included.
    for (const Bytes& buffer : pooled_u8()) {
        c.pooled_bytes = saturating_add(c.pooled_bytes, buffer.capacity());
    }
    c.blur_values = blur_temporary.capacity();
    c.noise_values = noise_block_.capacity();
    c.remap_8_byte =
        saturating_add(axis_remap.nearest_columns.capacity(), axis_remap.nearest_rows.capacity());
    c.remap_16_byte =
        saturating_add(axis_remap.bilinear_columns.capacity(), axis_remap.bilinear_rows.capacity());
    return c;
}

}  // namespace tessalumen
