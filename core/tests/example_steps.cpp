/*
 * Maps each transform kind to one fixed configuration with probability 1 that the tests treat as
 * valid, so a test walking every kind can build a one-step pipeline from any of them. The switch
 * has one case per kind, and a value outside them falls back to an Invert step. Settings are
 * small: 8 by 8 resizes, 4 by 4 crops and a 16 by 16 pad, with single-byte fills and one-element
 * Normalize statistics.
 */
#include "example_steps.h"

namespace tessalumen::testing_support {

TransformSpec valid_step(TransformKind kind) {
    using I = Interpolation;
    using B = BorderMode;
    // Each case returns a new spec whose probability field is 1.
    switch (kind) {
        case TransformKind::Resize: return config::Resize{1, 8, 8, I::Bilinear, true};
        case TransformKind::LongestMaxSize: return config::LongestMaxSize{1, 8, I::Bilinear, false};
        // A 4 by 4 crop, small enough for the 24 by 29 raster and for the 20 by 23 crop that
        // engine_test runs before it.
        case TransformKind::RandomCrop: return config::RandomCrop{1, 4, 4};
        case TransformKind::RandomResizedCrop:
            return config::RandomResizedCrop{1, 8, 8, {0.08f, 1.0f}, {0.75f, 1.3333f}, I::Bilinear, true};
        case TransformKind::HorizontalFlip: return config::HorizontalFlip{1};
        case TransformKind::VerticalFlip: return config::VerticalFlip{1};
        case TransformKind::CenterCrop: return config::CenterCrop{1, 4, 4};
        case TransformKind::PadIfNeeded:
            // A single fill byte, like the one-element mean and std of Normalize below, suits
            // one-channel images as well as three-channel ones.
            return config::PadIfNeeded{1, 16, 16, std::nullopt, std::nullopt, PadPosition::Center, B::Constant, {0}};
        case TransformKind::CoarseDropout:
            return config::CoarseDropout{1, {1, 4}, FractionExtent{0.1f, 0.2f}, PixelExtent{2, 8}, {0}};
        case TransformKind::ColorJitter:
            return config::ColorJitter{1, {0.8f, 1.2f}, {0.8f, 1.2f}, {0.8f, 1.2f}, {-0.1f, 0.1f}};
        case TransformKind::Affine:
            return config::Affine{1, {-10, 10}, {0.1f, 0.1f}, {0.9f, 1.1f}, {-5, 5, -5, 5}, I::Bilinear, B::Constant, {0}};
        case TransformKind::RandomRotation: return config::RandomRotation{1, {-10, 10}, I::Bilinear, B::Constant, {0}};
        case TransformKind::GaussianNoise: return config::GaussianNoise{1, {0, 0}, {1, 5}, false};
        case TransformKind::Sharpen: return config::Sharpen{1, {0.2f, 0.5f}, {0.5f, 1.0f}};
        case TransformKind::Perspective: return config::Perspective{1, {0.05f, 0.1f}, I::Bilinear, B::Constant, {0}};
        case TransformKind::GridDistortion:
            return config::GridDistortion{1, 5, {-0.3f, 0.3f}, I::Bilinear, B::Constant, {0}};
        case TransformKind::GaussianBlur: return config::GaussianBlur{1, 3, {1, 1}};
        case TransformKind::Grayscale: return config::Grayscale{1};
        case TransformKind::Invert: return config::Invert{1};
        case TransformKind::Solarize: return config::Solarize{1, 128};
        case TransformKind::Posterize: return config::Posterize{1, 4};
        // The only terminal step among these. Callers place it last or alone.
        case TransformKind::Normalize: return config::Normalize{1, {0.5f}, {0.25f}, 255.0f};
    }
    // Reached only for a value that matches no case, such as an out-of-range integer cast to
    // TransformKind.
    return config::Invert{1};
}

}  // namespace tessalumen::testing_support
