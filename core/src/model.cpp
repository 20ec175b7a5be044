/*
 * Builds the pipeline spec from the Python layer's target descriptors and copies output rasters.
 * `with_target_requirements` splits each descriptor into a role and fill and a pair of layout
 * flags, so `targets` and `requirements` stay index-aligned with the descriptors, while
 * `channel_choices` is left empty.
 */
#include "model.h"

#include <span>
#include <utility>
#include <variant>

namespace tessalumen {

PipelineSpec PipelineSpec::with_target_requirements(std::vector<TransformSpec> transforms,
                                                    std::vector<TargetDescriptor> descriptors) {
    PipelineSpec spec;
    spec.transforms = std::move(transforms);
    spec.targets.reserve(descriptors.size());
    spec.requirements.reserve(descriptors.size());
    for (const TargetDescriptor& d : descriptors) {
        spec.targets.push_back({d.role, d.fill});
        spec.requirements.push_back({d.hwc, d.chw});
    }
    return spec;
}

OutputRaster copy_of(const OutputRaster& raster) {
    // The copy starts with empty data, and the visitor then fills it from whichever alternative
    // the source holds, Bytes or Floats.
    OutputRaster copy{raster.kind, raster.channels, raster.ndim, raster.height, raster.width, Bytes{}};
    std::visit([&copy](const auto& samples) { copy.data = copy_of(std::span(samples)); }, raster.data);
    return copy;
}

}  // namespace tessalumen
