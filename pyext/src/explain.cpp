/*
 * Builds the nested Python dictionary that describes how a compiled pipeline executes, from the
 * compiled pipeline's explanation records and the per-target routes. explain_pipeline picks one
 * top-level record, then passes each route in order through target_to_python. That function merges
 * the shared per-target fields from target_explanation_to_python with channel data that only
 * images get, while carriers, outputs, copies and buffers each become their own sub-dicts. Small
 * converters wrap C++ values as Python objects, and the Dict builder and list_of carry the first
 * failure through, so any error ends as one raised result.
 */
#include "explain.h"

#include <algorithm>
#include <string>

#include "target_explanation.h"
#include "try.h"

namespace tessalumen::py {
namespace {

// Reported as the schema_version key at the top level of the result.
constexpr long SCHEMA_VERSION = 5;
constexpr std::string_view DIRECT_CHW_FUSION = "Normalize+terminal-layout:direct-CHW";

// ---- Python values ----

PyResult<PyRef> text(std::string_view value) {
    // The explicit length converts a string_view that is not NUL-terminated exactly as it stands.
    PyRef object = PyRef::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
    PY_CHECK(object);
    return object;
}

PyResult<PyRef> integer(std::uint64_t value) {
    PyRef object = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    PY_CHECK(object);
    return object;
}

PyResult<PyRef> real(double value) {
    PyRef object = PyRef::steal(PyFloat_FromDouble(value));
    PY_CHECK(object);
    return object;
}

PyResult<PyRef> none() { return PyRef::borrow(Py_None); }
PyResult<PyRef> boolean(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

template <class T>
PyResult<PyRef> optional_integer(const std::optional<T>& value) {
    // An absent value becomes None, as for a route with no max_pixels.
    return value ? integer(*value) : none();
}

// A dict filled in insertion order; the first failure is kept and reported
// by `finish`, so that building reads as a list of keys.
class Dict {
public:
    // If PyDict_New fails, ok_ starts false, every later set or merge is skipped, and finish
    // reports the error that PyDict_New left set.
    Dict() : dict_(PyRef::steal(PyDict_New())), ok_(static_cast<bool>(dict_)) {}

    Dict& set(const char* key, PyResult<PyRef> value) {
        // After one step fails, ok_ stays false, so finish reports that first failure; callers
        // still build each value argument either way.
        if (ok_) ok_ = value.has_value() && PyDict_SetItemString(dict_.get(), key, value->get()) == 0;
        return *this;
    }
    // Appends the items of another dict, in its order.
    Dict& merge(PyResult<PyRef> other) {
        // PyDict_Update replaces keys already present and appends the others after the keys set so
        // far.
        if (ok_) ok_ = other.has_value() && PyDict_Update(dict_.get(), other->get()) == 0;
        return *this;
    }
    [[nodiscard]] PyResult<PyRef> finish() {
        if (!ok_) return raised();
        return std::move(dict_);
    }

private:
    PyRef dict_;
    bool ok_;
};

template <class Range, class Convert>
PyResult<PyRef> list_of(const Range& items, Convert convert) {
    PyRef list = PyRef::steal(PyList_New(0));
    PY_CHECK(list);
    for (const auto& item : items) {
        // A failed conversion returns at once through PY_TRY and drops the partial list; an empty
        // range yields an empty list.
        PY_TRY(PyRef element, convert(item));
        PY_CHECK(PyList_Append(list.get(), element.get()) == 0);
    }
    return list;
}

PyResult<PyRef> texts(const std::vector<std::string_view>& items) { return list_of(items, text); }

// ---- Shared records ----

PyResult<PyRef> policy_to_python(const PolicyExplanation& policy) {
    return Dict().set("name", text(policy.name)).set("value", text(policy.value)).finish();
}

PyResult<PyRef> transform_explanation_to_python(const TransformExplanation& step) {
    return Dict()
        .set("name", text(step.name))
        .set("category", text(step.category))
        .set("probability", real(static_cast<double>(step.probability)))
        .set("status", text(step.status))
        .set("execution", text(step.execution))
        .set("pixel_passes", integer(step.pixel_passes))
        .set("allocation", text(step.allocation))
        .set("fallback", text(step.fallback))
        .set("input_materialization", text(step.input_materialization))
        .set("kernel_form", text(step.kernel_form))
        .set("output_slot", text(step.output_slot))
        .set("scratch_slots", texts(step.scratch_slots))
        .set("selection_reason", text(step.selection_reason))
        .set("policies", list_of(step.policies, policy_to_python))
        .finish();
}

PyResult<PyRef> image_contract_to_python(const ImageContract& contract) {
    return Dict()
        .set("container", text(contract.container))
        .set("dtype", text(contract.dtype))
        .set("layout", text(contract.layout))
        .set("channels", text(contract.channels))
        .set("contiguous", boolean(contract.contiguous))
        .set("ownership", text(contract.ownership))
        .finish();
}

PyResult<PyRef> buffer_explanation_to_python(const BufferExplanation& buffer) {
    return Dict()
        .set("name", text(buffer.name))
        .set("dtype", text(buffer.dtype))
        .set("layout", text(buffer.layout))
        .set("lifecycle", text(buffer.lifecycle))
        .set("condition", text(buffer.condition))
        .finish();
}

PyResult<PyRef> copy_explanation_to_python(const CopyExplanation& copy) {
    return Dict()
        .set("stage", text(copy.stage))
        .set("count", text(copy.count))
        .set("condition", text(copy.condition))
        .set("reason", text(copy.reason))
        .finish();
}

// ---- Targets ----

std::string_view format_name(io::ImageFormat format) {
    // Each enumerator returns inside the switch; the trailing return covers a value outside the
    // enumerators and reports it as png.
    switch (format) {
        case io::ImageFormat::Jpeg: return "jpeg";
        case io::ImageFormat::Png: return "png";
    }
    return "png";
}

PyResult<PyRef> carrier_to_python(const TargetRoute& route) {
    const bool mask = route.role == TargetRole::Mask;
    Dict carrier;
    switch (route.source) {
        // An array carrier involves no decoding, so its dict holds only type; encoded and path
        // carriers go on to describe decoding and limits.
        case SourceKind::Array: return carrier.set("type", text("array")).finish();
        case SourceKind::Encoded: carrier.set("type", text("encoded")); break;
        case SourceKind::Path: carrier.set("type", text("path")); break;
    }
    // Masks always decode unchanged; images report gray for DecodeMode::Gray and rgb for any other
    // mode.
    carrier.set("mode", text(mask ? "unchanged" : route.decode_mode == io::DecodeMode::Gray ? "gray" : "rgb"));
    // Masks accept only png, and images accept jpeg and png.
    carrier.set("formats", texts(mask ? std::vector<std::string_view>{"png"}
                                      : std::vector<std::string_view>{"jpeg", "png"}));
    if (mask) carrier.set("sample_policy", text("preserve-grayscale-samples-or-palette-indices"));
    return carrier.set("max_pixels", optional_integer(route.max_pixels))
        .set("max_encoded_bytes", optional_integer(route.max_encoded_bytes))
        .finish();
}

PyResult<PyRef> output_to_python(const TargetRoute& route, const OutputRoute& output,
                                 const OutputExplanation& explained) {
    // Holds the container and delivery strings for the output kind; each branch below fills it,
    // and the final chain reads it.
    struct Delivery {
        const char* type;
        const char* container;
        const char* delivery;
    };
    Dict dict;
    Delivery delivery{};
    if (std::holds_alternative<ReturnArray>(output.kind)) {
        delivery = {"return_array", "NumPy ndarray", "numpy"};
        dict.set("type", text(delivery.type));
    } else if (std::holds_alternative<ReturnTensor>(output.kind)) {
        delivery = {"return_tensor", "Torch CPU Tensor", "torch-from-numpy"};
        dict.set("type", text(delivery.type));
    } else if (const auto* encode = std::get_if<EncodeBytes>(&output.kind)) {
        delivery = {"encode", "bytes", "python-bytes"};
        dict.set("type", text(delivery.type)).set("format", text(format_name(encode->format)));
        // An encode output's single parameter is named quality for JPEG and compression for PNG,
        // so Jpeg with parameter 90 gives quality 90.
        dict.set(encode->format == io::ImageFormat::Jpeg ? "quality" : "compression", integer(encode->parameter));
    } else {
        // Reached when the variant holds none of the three kinds above; std::get throws
        // std::bad_variant_access for any alternative other than WriteFile.
        const auto& write = std::get<WriteFile>(output.kind);
        delivery = {"write", "pathlib.Path", "atomic-file-replace"};
        const bool mask = route.role == TargetRole::Mask;
        // A mask write always reports png; an image write with no explicit format reports None and
        // sets format_inference to true.
        dict.set("type", text(delivery.type))
            .set("format", mask ? text("png") : write.format ? text(format_name(*write.format)) : none())
            .set("quality", optional_integer(write.quality))
            .set("compression", optional_integer(write.compression))
            .set("format_inference", boolean(!write.format));
    }
    // These keys come after the kind-specific ones, so every output dict begins with type.
    return dict.set("name", output.name ? text(*output.name) : none())
        .set("container", text(delivery.container))
        .set("layout", text(explained.layout))
        .set("dtype", text(explained.dtype))
        .set("contiguous", boolean(true))
        .set("ownership", text("independent-result"))
        .set("terminal_layout", text(explained.terminal_layout))
        .set("delivery", text(delivery.delivery))
        .set("copies", list_of(explained.copies, copy_explanation_to_python))
        .set("buffers", list_of(explained.buffers, buffer_explanation_to_python))
        .finish();
}

PyResult<PyRef> mask_step_to_python(const MaskStepExplanation& step, std::uint8_t fill) {
    return Dict()
        .set("name", text(step.name))
        .set("classification", text(step.classification))
        .set("raster_policy", text(step.raster_policy))
        .set("pixel_passes", integer(step.pixel_passes))
        .set("fill", step.uses_fill ? integer(fill) : none())
        .finish();
}

PyResult<PyRef> target_explanation_to_python(std::size_t index, const TargetRoute& route,
                                             const PipelineExplanation& record, bool any_array, ExecutionMode mode) {
    const bool mask = route.role == TargetRole::Mask;
    // The loop below indexes explained.outputs in step with route.outputs, so explain_target must
    // give at least one entry per route output.
    const TargetExplanation explained = explain_target(route, record, mode);
    PyRef outputs = PyRef::steal(PyList_New(0));
    PY_CHECK(outputs);
    for (std::size_t i = 0; i < route.outputs.size(); ++i) {
        PY_TRY(PyRef output, output_to_python(route, route.outputs[i], explained.outputs[i]));
        PY_CHECK(PyList_Append(outputs.get(), output.get()) == 0);
    }
    Dict dict;
    // The gil entry depends on whether any route in the pipeline reads an array, not only this
    // one, and masks report uint8 input whatever the record's input dtype.
    dict.set("index", integer(index))
        .set("name", route.name ? text(*route.name) : none())
        .set("role", text(mask ? "mask" : "image"))
        .set("fill", mask ? integer(route.fill) : none())
        .set("carrier", carrier_to_python(route))
        .set("outputs", std::move(outputs))
        .set("input_dtype", text(mask ? "uint8" : record.input.dtype))
        .set("input_layout", text(explained.input_layout))
        .set("ownership", text("owned-contiguous-result"))
        .set("gil", text(any_array ? "held-during-aggregate-array-call" : "released-during-native-work"))
        .set("pixel_passes", integer(explained.pixel_passes));
    // Only masks get a steps list here; image steps are added for each channel alternative by
    // channel_alternative_to_python.
    if (mask) {
        dict.set("steps", list_of(record.mask_plan.steps,
                                  [&](const MaskStepExplanation& step) { return mask_step_to_python(step, route.fill); }));
    }
    return dict.set("copies", list_of(explained.copies, copy_explanation_to_python))
        .set("buffers", list_of(explained.buffers, buffer_explanation_to_python))
        .finish();
}

PyResult<PyRef> channel_alternative_to_python(const CompiledPipeline& compiled, std::size_t index,
                                              const TargetRoute& route, std::uint64_t channels, bool any_array) {
    // Each alternative gets its own record for its channel count, so steps and unit
    // specializations can differ between, say, 1 and 3 channels.
    const PipelineExplanation record = alternative_record(compiled, route, channels);
    // The shared target fields come first, and the keys set after them are appended; with channels
    // 3, raster_elements reads H*W*3.
    return Dict()
        .merge(target_explanation_to_python(index, route, record, any_array, compiled.mode))
        .set("channels", integer(channels))
        .set("steps", list_of(record.steps, transform_explanation_to_python))
        .set("unit_specializations", texts(record.unit_specializations))
        .set("raster_elements", text("H*W*" + std::to_string(channels)))
        .finish();
}

PyResult<PyRef> target_to_python(const PipelineState& state, std::size_t index, bool any_array) {
    const CompiledPipeline& compiled = state.compiled;
    const TargetRoute& route = state.routes[index];
    const std::vector<std::uint64_t>& alternatives = compiled.channel_alternatives[index];
    // One record that covers all of the route's channel alternatives describes the target as a
    // whole.
    const PipelineExplanation record = target_record(compiled, route, alternatives);
    Dict dict;
    dict.merge(target_explanation_to_python(index, route, record, any_array, compiled.mode));
    // Masks get no channel data, so their dict ends with the shared fields. Array sources take the
    // channel count from the validated array shape, and encoded and path sources take it from the
    // decoder mode fixed at compilation.
    if (route.role == TargetRole::Image) {
        dict.set("channels", list_of(alternatives, integer))
            .set("channel_selection", text(route.source == SourceKind::Array ? "validated-array-shape-before-sampling"
                                                                             : "decoder-mode-at-compilation"))
            .set("channel_alternatives", list_of(alternatives, [&](std::uint64_t channels) {
                     return channel_alternative_to_python(compiled, index, route, channels, any_array);
                 }));
    }
    return dict.finish();
}

// ---- Top level ----

bool only_gray_images(const PipelineState& state) {
    // Also true when no route is an image, as with masks only or no routes at all.
    for (std::size_t i = 0; i < state.routes.size(); ++i) {
        if (state.routes[i].role != TargetRole::Image) continue;
        const auto& alternatives = state.compiled.channel_alternatives[i];
        // Any image with more than one alternative, or with a single alternative other than 1,
        // rules out the gray-only record.
        if (alternatives.size() != 1 || alternatives[0] != 1) return false;
    }
    return true;
}

// Images count their costliest channel variant; every mask follows the
// mask plan's steps.
std::uint64_t pipeline_pixel_passes(const PipelineState& state, const PipelineExplanation& top) {
    std::uint64_t passes = 0;
    // Each mask adds one pass fewer than the mask plan reports, and a plan of zero adds zero
    // instead of wrapping; a plan of 3 passes adds 2 per mask, so two masks add 4.
    const std::uint64_t mask_passes = top.mask_plan.pixel_passes > 0 ? top.mask_plan.pixel_passes - 1 : 0;
    for (std::size_t i = 0; i < state.routes.size(); ++i) {
        if (state.routes[i].role == TargetRole::Mask) {
            passes += mask_passes;
            continue;
        }
        // An image adds only its costliest alternative: alternatives 1 and 3 costing 2 and 4
        // passes add 4, and an image with no alternatives adds 0.
        std::uint64_t most = 0;
        for (std::uint64_t channels : state.compiled.channel_alternatives[i]) {
            most = std::max(most, state.compiled.explain_channels(channels).pixel_passes);
        }
        passes += most;
    }
    return passes;
}

}  // namespace

PyResult<PyRef> explain_pipeline(const PipelineState& state) {
    const CompiledPipeline& compiled = state.compiled;
    // When every image is single-channel, the top level uses the one-channel record; otherwise it
    // uses the general record.
    PipelineExplanation top = only_gray_images(state) ? compiled.explain_channels(1) : compiled.explain();
    const bool any_array = std::ranges::any_of(state.routes, [](const TargetRoute& route) {
        return route.source == SourceKind::Array;
    });
    // Direct-CHW fusion is reported if any route takes it under the top record and the execution
    // mode.
    const bool fused = std::ranges::any_of(state.routes, [&](const TargetRoute& route) {
        return uses_direct_normalize_chw(route, top, compiled.mode);
    });
    std::vector<std::string_view> fusions = top.fusions;
    // When that fusion applies, it replaces the record's whole fusion list rather than being added
    // to it.
    if (fused) fusions = {DIRECT_CHW_FUSION};

    ImageContract input = top.input;
    // Layout and channels vary by target, so the top-level contract marks them as per-target and
    // keeps the rest of the record's input contract.
    input.layout = "per-target";
    input.channels = "per-target-channel-alternatives";

    PyRef targets = PyRef::steal(PyList_New(0));
    PY_CHECK(targets);
    // Targets appear in route order, so each target dict's index is its position in this list.
    for (std::size_t i = 0; i < state.routes.size(); ++i) {
        PY_TRY(PyRef target, target_to_python(state, i, any_array));
        PY_CHECK(PyList_Append(targets.get(), target.get()) == 0);
    }

    // python_boundary is built by its own Dict, so a failure there reaches the outer set as an
    // error and fails the whole dictionary.
    return Dict()
        .set("channel_scope", text("per-target-immutable-alternatives"))
        .set("schema_version", integer(SCHEMA_VERSION))
        .set("mode", text(top.mode))
        .set("sampling", text(top.sampling))
        .set("transforms", texts(top.transforms))
        .set("steps", list_of(top.steps, transform_explanation_to_python))
        .set("fusions", texts(fusions))
        .set("unit_specializations", texts(top.unit_specializations))
        .set("optimizations", texts(top.optimizations))
        .set("passes", integer(top.passes))
        .set("pixel_passes", integer(pipeline_pixel_passes(state, top)))
        .set("input", image_contract_to_python(input))
        .set("targets", std::move(targets))
        .set("fallbacks", texts(top.fallbacks))
        .set("python_boundary",
             Dict()
                 .set("crossings_per_call", integer(1))
                 .set("gil", text(any_array ? "held-during-aggregate-array-call"
                                            : "released-during-acquisition-augmentation-and-delivery"))
                 .set("binding_validation", text("before-acquisition-and-sampling"))
                 .set("augmentation", text(any_array ? "held" : "released"))
                 .finish())
        .finish();
}

}  // namespace tessalumen::py
