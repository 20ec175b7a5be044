#pragma once
// The working raster of one image run as an applied step sees it, and the
// buffer rule of out-of-place steps: the result goes into a buffer taken from
// the workspace, and the replaced buffer is handed back once the result is
// complete.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "../error.h"
#include "../raster.h"
#include "../validation.h"
#include "../workspace.h"

namespace tessalumen {

struct ImageStep {
    RasterBuffer& raster;    // the working raster, exclusively the run's
    std::uint64_t channels;  // 1 or 3
    Workspace& workspace;
    bool reuse;  // buffers go through the workspace pool (every mode but staged-fresh)
    // The specialised kernel this step's lowering node names for the running
    // channel variant and mode, if any (set by the engine for every step).
    std::optional<std::string_view> kernel_name = std::nullopt;

    // Runs `kernel(source view, destination bytes) -> CoreResult<RasterBuffer>`
    // from the working raster into a buffer for `output`, which then becomes
    // the working raster.
    template <class Kernel>
    [[nodiscard]] CoreStatus out_of_place(RasterSize output, Kernel&& kernel) {
        const std::uint64_t length = CORE_TRY(raster_sample_count(output.height, output.width, channels));
        Bytes destination = CORE_TRY(workspace.take_staged_u8(length, reuse));
        RasterBuffer next =
            CORE_TRY(kernel(RasterView{raster.data, raster.height, raster.width}, std::move(destination)));
        workspace.recycle_staged_u8(std::move(raster.data), reuse);
        raster = std::move(next);
        return {};
    }
};

// The buffer a step reading the caller's input writes into: `size` pixels of
// `channels` bytes from `Workspace::take_u8`.
[[nodiscard]] inline CoreResult<Bytes> take_borrowed_destination(Workspace& workspace, RasterSize size,
                                                                 std::uint64_t channels) {
    const std::uint64_t length = CORE_TRY(raster_sample_count(size.height, size.width, channels));
    return workspace.take_u8(length);
}

}  // namespace tessalumen
