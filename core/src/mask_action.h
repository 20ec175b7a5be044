#pragma once
// What a mask target does at one step of a pipeline.

#include <cstdint>

namespace tessalumen {

enum class MaskAction : std::uint8_t {
    ResizeGeometry = 0,       // Resize, LongestMaxSize
    RandomCropGeometry = 1,   // RandomCrop
    ResizedCropGeometry = 2,  // RandomResizedCrop
    FlipHorizontal = 3,
    FlipVertical = 4,
    CenterCropGeometry = 5,
    PadGeometry = 6,  // PadIfNeeded
    AffineGeometry = 7,
    RotationGeometry = 8,  // RandomRotation
    PerspectiveGeometry = 9,
    GridGeometry = 10,  // GridDistortion
    ImageOnly = 11,     // photometric steps: masks are left untouched
};

}  // namespace tessalumen
