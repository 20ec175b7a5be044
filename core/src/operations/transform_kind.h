#pragma once
// The registered transforms by order number. The order is part of the
// interface (it is the order of the TransformSpec alternatives and of
// `registered_transform_names()`); operations/registry.h checks that every
// descriptor's KIND is its position in the registered list.

#include <cstdint>

namespace tessalumen {

enum class TransformKind : std::uint8_t {
    Resize = 0,
    LongestMaxSize,
    RandomCrop,
    RandomResizedCrop,
    HorizontalFlip,
    VerticalFlip,
    CenterCrop,
    PadIfNeeded,
    CoarseDropout,
    ColorJitter,
    Affine,
    RandomRotation,
    GaussianNoise,
    Sharpen,
    Perspective,
    GridDistortion,
    GaussianBlur,
    Grayscale,
    Invert,
    Solarize,
    Posterize,
    Normalize,
};

}  // namespace tessalumen
