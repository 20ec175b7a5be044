/*
 * Runs one prepared pipeline call from its inputs to its Python results. execute acquires each
 * target's input raster: it borrows a contiguous NumPy buffer, moves a copied array, or decodes an
 * encoded snapshot or a file read under a size limit. It then checks that every target matches the
 * first target's height and width. run_inputs chooses the call key, and run_with_key runs the
 * engine on a pooled workspace, then encodes every target's sinks before any file is written.
 * outputs_to_python builds a tuple of per-target tuples, and raise_run_error maps each failure
 * kind to a Python exception.
 */
#include "pipeline_call.h"

#include <new>
#include <string>

#include "core/src/workspace_pool.h"
#include "errors.h"
#include "file_io.h"
#include "numpy_api.h"
#include "owned_array.h"
#include "try.h"

namespace tessalumen::py {
namespace {

constexpr const char* OUTPUT_ALLOCATION_MESSAGE = "output allocation failed";

using RunResult = std::expected<void, PipelineRunError>;
template <class T>
using RunValue = std::expected<T, PipelineRunError>;

// Wraps an error so that a RunValue of any value type can return it.
std::unexpected<PipelineRunError> fail(PipelineRunError error) { return std::unexpected(std::move(error)); }

// max_pixels is set only when the route gives a limit; otherwise the DecodeOptions default stays
// in place.
io::DecodeOptions decode_options(const TargetRoute& route, io::DecodeMode mode) {
    io::DecodeOptions options;
    if (route.max_pixels) options.max_pixels = static_cast<std::size_t>(*route.max_pixels);
    options.mode = mode;
    return options;
}

// Encoded bytes of one target become its owned raster.
RunValue<TargetInput> decode_target(const Bytes& bytes, const TargetRoute& route) {
    // Starts as a 2-D, single-channel raster of zero size. The mask path keeps ndim 2 and one
    // channel from here, while the image path overwrites them.
    TargetInput input{Bytes{}, 2, 1, 0, 0, route.role, route.fill};
    if (route.role == TargetRole::Image) {
        auto decoded = io::decode_image(bytes, decode_options(route, route.decode_mode));
        if (!decoded) return fail(PipelineRunError::codec(decoded.error()));
        const bool gray = decoded->layout == io::PixelLayout::Gray;
        // Only the Gray and Rgb layouts pass, and a zero height or width also fails, as a type
        // error rather than a value error.
        if (decoded->height == 0 || decoded->width == 0 || (!gray && decoded->layout != io::PixelLayout::Rgb)) {
            return fail(PipelineRunError::invalid_type("decoded pipeline input must be non-empty RGB or grayscale"));
        }
        // The decoder may produce samples of another type. Only U8Samples are accepted, and they
        // are moved into the input.
        auto* samples = std::get_if<io::U8Samples>(&decoded->samples);
        if (samples == nullptr) return fail(PipelineRunError::invalid_type("decoded pipeline input dtype must be uint8"));
        input.data = std::move(*samples);
        // Gray becomes HW with 1 channel, and Rgb becomes HWC with 3 channels.
        input.ndim = gray ? 2 : 3;
        input.channels = gray ? 1 : 3;
        input.height = decoded->height;
        input.width = decoded->width;
        return input;
    }

    // Masks are label maps: only gray or indexed PNG, whose raw samples are the labels.
    const std::optional<io::ImageFormat> format = io::sniff_image_format(bytes);
    // A JPEG mask gets its own message. Any other non-PNG result, including a format that
    // sniff_image_format cannot recognize, gets the generic unsupported-format error on the next
    // line.
    if (format == io::ImageFormat::Jpeg) {
        return fail(PipelineRunError::invalid_value("semantic masks must use PNG input"));
    }
    if (format != io::ImageFormat::Png) return fail(PipelineRunError::invalid_value(std::string(io::UNSUPPORTED_FORMAT_MESSAGE)));
    // Masks always decode with Unchanged, whatever the route's decode_mode is.
    auto decoded = io::decode_image(bytes, decode_options(route, io::DecodeMode::Unchanged));
    if (!decoded) return fail(PipelineRunError::codec(decoded.error()));
    // Only a Gray layout without transparency passes; transparency fails even when the layout is
    // Gray.
    if (decoded->layout != io::PixelLayout::Gray || decoded->has_transparency) {
        return fail(PipelineRunError::invalid_value("semantic masks must use grayscale or indexed PNG without alpha"));
    }
    auto* samples = std::get_if<io::U8Samples>(&decoded->samples);
    if (samples == nullptr) {
        return fail(PipelineRunError::invalid_value("semantic masks must use 1, 2, 4, or 8-bit samples"));
    }
    input.data = std::move(*samples);
    input.height = decoded->height;
    input.width = decoded->width;
    return input;
}

RunValue<TargetInput> acquire_target(PreparedTarget& target, const TargetRoute& route) {
    // Builds the input from either a borrowed span or owned copied bytes, using the shape stored
    // with the source.
    const auto from_array = [&route](auto data, const ArrayShape& shape) {
        return TargetInput{std::move(data), shape.ndim, shape.channels, shape.height, shape.width, route.role, route.fill};
    };
    if (auto* borrowed = std::get_if<BorrowedArray>(&target.source)) {
        auto* array = reinterpret_cast<PyArrayObject*>(borrowed->array.get());
        // The span below reads the buffer as one row-major block, so a non-C-contiguous array is
        // refused rather than read in the wrong order.
        if (!PyArray_IS_C_CONTIGUOUS(array)) {
            return fail(PipelineRunError::invalid_value(target.label + " validated NumPy source is not contiguous"));
        }
        // No copy is made: the span points into the NumPy buffer, which borrowed->array keeps
        // alive for as long as the call holds it.
        const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(PyArray_DATA(array)),
                                                  static_cast<std::size_t>(PyArray_NBYTES(array)));
        return from_array(bytes, borrowed->shape);
    }
    if (auto* copied = std::get_if<CopiedArray>(&target.source)) return from_array(std::move(copied->data), copied->shape);
    if (auto* snapshot = std::get_if<EncodedSnapshot>(&target.source)) {
        auto input = decode_target(snapshot->data, route);
        if (!input) return fail(std::move(input.error()).in_target(target.label));
        return input;
    }
    // This line is reached only for PathSource; any other alternative here would make std::get
    // throw std::bad_variant_access.
    const PathArgument& path = std::get<PathSource>(target.source).path;
    // The read is bounded by route.max_encoded_bytes. Going over the limit gives TooLarge with the
    // byte count and the limit, and any other failure gives an IoError.
    auto bytes = read_encoded(path.native, route.max_encoded_bytes);
    if (!bytes) {
        if (const auto* error = std::get_if<IoError>(&bytes.error())) {
            return fail(PipelineRunError::read_source(path.display, *error).in_target(target.label));
        }
        const auto& too_large = std::get<TooLarge>(bytes.error());
        return fail(PipelineRunError::encoded_too_large(too_large.count, too_large.limit).in_target(target.label));
    }
    auto input = decode_target(*bytes, route);
    if (!input) return fail(std::move(input.error()).in_target(target.label));
    return input;
}

// targets[i] is paired with routes[i], so both vectors must share one order. The first failure
// stops acquisition and is returned unchanged.
RunValue<std::vector<TargetInput>> acquire(PipelineState& pipeline, PreparedCall& call) {
    std::vector<TargetInput> inputs;
    inputs.reserve(call.targets.size());
    for (std::size_t i = 0; i < call.targets.size(); ++i) {
        auto input = acquire_target(call.targets[i], pipeline.routes[i]);
        if (!input) return fail(std::move(input.error()));
        inputs.push_back(std::move(*input));
    }
    // Every target is compared with target 0. For example, a 640x480 image followed by a 640x479
    // mask fails under the mask's label.
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        if (inputs[i].height != inputs[0].height || inputs[i].width != inputs[0].width) {
            return fail(PipelineRunError::invalid_value(call.targets[i].label +
                                                        " dimensions do not match the initial coordinate frame"));
        }
    }
    // Channel counts are checked per target index against the compiled pipeline; masks skip this
    // check.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].role != TargetRole::Image) continue;
        if (auto valid = pipeline.compiled.validate_image_channels(i, inputs[i].channels); !valid) {
            return fail(PipelineRunError::invalid_value(call.targets[i].label + ": " + valid.error().message));
        }
    }
    return inputs;
}

// The raster an encoder reads: an image's HWC uint8 result or a mask.
RunValue<io::ImageView> encoder_view(const TargetOutput& output) {
    // A mask is always encoded as single-channel gray from its label bytes.
    if (const auto* mask = std::get_if<MaskOutput>(&output)) {
        return io::ImageView{io::U8SampleView(mask->data), mask->height, mask->width, io::PixelLayout::Gray};
    }
    const ImageOutput& image = std::get<ImageOutput>(output);
    // Encoding needs the uint8 HWC raster. An image result without one, or with a raster of
    // another kind, breaks the sink contract.
    if (!image.hwc || image.hwc->kind != RasterKind::U8Hwc) return fail(PipelineRunError::encoded_sink_contract());
    const Bytes& data = std::get<Bytes>(image.hwc->data);
    return io::ImageView{io::U8SampleView(data), image.hwc->height, image.hwc->width,
                         image.hwc->channels == 1 ? io::PixelLayout::Gray : io::PixelLayout::Rgb};
}

enum class RasterSlot : std::uint8_t { None, Hwc, Chw };

RasterSlot slot_of(const PreparedSink& sink) {
    if (std::holds_alternative<ReturnArray>(sink)) return RasterSlot::Hwc;
    if (std::holds_alternative<ReturnTensor>(sink)) return RasterSlot::Chw;
    return RasterSlot::None;
}

// target and output index into the delivered vectors. path points into the call's PreparedTarget,
// so it is valid only while the call is alive.
struct PendingWrite {
    std::size_t target;
    std::size_t output;
    const PathArgument* path;
};

// Encodes and lays out one target's outputs; writes are only recorded.
RunValue<std::vector<NativeOutput>> deliver_target(TargetOutput& output, const PreparedTarget& target,
                                                   std::size_t target_index, std::vector<PendingWrite>& writes) {
    // Every slot starts as WrittenOutput, which output_to_python turns into None. Encoding and
    // raster sinks overwrite their own slots below.
    std::vector<NativeOutput> delivered(target.sinks.size(), WrittenOutput{});
    for (std::size_t j = 0; j < target.sinks.size(); ++j) {
        const PreparedSink& sink = target.sinks[j];
        std::optional<std::pair<io::ImageFormat, std::uint8_t>> request;
        if (const auto* encode = std::get_if<EncodeBytes>(&sink)) request = {encode->format, encode->parameter};
        if (const auto* write = std::get_if<ResolvedWrite>(&sink)) request = {write->format, write->parameter};
        if (!request) continue;
        // Each encoding sink builds its own view and encodes on its own, so two sinks asking for
        // the same format encode twice. This loop runs before any raster is moved out below, so
        // the encoder always sees the full result.
        auto view = encoder_view(output);
        if (!view) return fail(std::move(view.error()));
        auto encoded = io::encode_image_view(*view, request->first, request->second);
        if (!encoded) return fail(PipelineRunError::codec(encoded.error()));
        delivered[j] = EncodedOutput{std::move(*encoded)};
        // A write keeps its encoded bytes in its slot until run_with_key writes them to disk.
        if (const auto* write = std::get_if<ResolvedWrite>(&sink)) writes.push_back({target_index, j, &write->path});
    }

    // The last sink that takes a raster receives it; earlier ones get copies.
    // A mask is the raster of both slots.
    const bool is_mask = std::holds_alternative<MaskOutput>(output);
    // A value of sinks.size() means no sink uses that slot. For example, image sinks [ReturnArray,
    // EncodeBytes, ReturnArray] give last_hwc 2, so sink 0 gets a copy and sink 2 gets the moved
    // raster.
    std::size_t last_hwc = target.sinks.size();
    std::size_t last_chw = target.sinks.size();
    for (std::size_t j = 0; j < target.sinks.size(); ++j) {
        const RasterSlot slot = slot_of(target.sinks[j]);
        if (slot == RasterSlot::Hwc || (is_mask && slot == RasterSlot::Chw)) last_hwc = j;
        if (slot == RasterSlot::Chw && !is_mask) last_chw = j;
    }
    for (std::size_t j = 0; j < target.sinks.size(); ++j) {
        const RasterSlot slot = slot_of(target.sinks[j]);
        if (slot == RasterSlot::None) continue;
        if (is_mask) {
            MaskOutput& mask = std::get<MaskOutput>(output);
            // For a mask, one last index covers both slots, so only the last raster sink of either
            // kind takes the moved bytes. The copies have lower indices, so they are made before
            // the move.
            Bytes data = j == last_hwc ? std::move(mask.data) : copy_of(std::span<const std::uint8_t>(mask.data));
            delivered[j] = MaskRasterOutput{std::move(data), mask.height, mask.width};
            continue;
        }
        ImageOutput& image = std::get<ImageOutput>(output);
        std::optional<OutputRaster>& raster = slot == RasterSlot::Hwc ? image.hwc : image.chw;
        // A tensor sink needs image.chw and an array sink needs image.hwc. If the engine result
        // lacks the raster that was asked for, the call fails.
        if (!raster) return fail(PipelineRunError::encoded_sink_contract());
        const bool last = j == (slot == RasterSlot::Hwc ? last_hwc : last_chw);
        delivered[j] = last ? std::move(*raster) : copy_of(*raster);
    }
    return delivered;
}

PipelineRunError allocation_failed() { return PipelineRunError::core(CoreError::runtime(OUTPUT_ALLOCATION_MESSAGE)); }

// The engine run, encoding and writes of one call under its key.
RunValue<std::vector<std::vector<NativeOutput>>> run_with_key(PipelineState& pipeline, PreparedCall& call,
                                                              std::vector<TargetInput> inputs, std::uint64_t call_key) {
    // take fails only on a poisoned pool. The workspace is given back before the engine result is
    // checked, so it also returns to the pool when the run fails.
    auto workspace = pipeline.workspaces.take();
    if (!workspace) return fail(PipelineRunError::pool_poisoned());
    auto outputs = pipeline.compiled.apply_targets(std::move(inputs), pipeline.seed, call_key, **workspace);
    if (auto returned = pipeline.workspaces.give_back(std::move(*workspace)); !returned) {
        return fail(PipelineRunError::pool_poisoned());
    }
    if (!outputs) return fail(PipelineRunError::core(outputs.error()));

    // Every target is encoded before anything is written.
    std::vector<std::vector<NativeOutput>> delivered;
    std::vector<PendingWrite> writes;
    delivered.reserve(call.targets.size());
    for (std::size_t i = 0; i < call.targets.size(); ++i) {
        auto target = deliver_target((*outputs)[i], call.targets[i], i, writes);
        if (!target) return fail(std::move(target.error()));
        delivered.push_back(std::move(*target));
    }
    // Writes run in the order they were recorded, target by target, each through write_atomically.
    // A failure returns at once, and files already written stay where they are.
    for (const PendingWrite& write : writes) {
        NativeOutput& slot = delivered[write.target][write.output];
        if (auto written = write_atomically(write.path->native, std::get<EncodedOutput>(slot).bytes); !written) {
            return fail(PipelineRunError::write_destination(write.path->display, written.error()));
        }
        // Drops the encoded bytes, so the Python result for a written sink is None.
        slot = WrittenOutput{};
    }
    return delivered;
}

RunValue<std::vector<std::vector<NativeOutput>>> run_inputs(PipelineState& pipeline, PreparedCall& call,
                                                            std::vector<TargetInput> inputs,
                                                            std::optional<std::uint64_t> key) {
    // Implicit keys are consumed strictly in order: the sequence lock is held
    // through the engine run, the encoding and the writes.
    std::optional<PoisonableLock::Guard> sequence;
    // An explicit key skips the lock and leaves next_key untouched.
    std::uint64_t call_key = 0;
    if (key) {
        call_key = *key;
    } else {
        auto guard = pipeline.sequence_lock.lock();
        // A poisoned sequence lock is reported with the same pool-poisoned error as the workspace
        // pool.
        if (!guard) return fail(PipelineRunError::pool_poisoned());
        sequence.emplace(std::move(*guard));
        call_key = pipeline.next_key;
    }

    // An allocation failure is an ordinary failed call: caught here, while the
    // guard is alive, it releases the lock without poisoning it and leaves the
    // key to the next call.
    RunValue<std::vector<std::vector<NativeOutput>>> delivered;
    try {
        delivered = run_with_key(pipeline, call, std::move(inputs), call_key);
    } catch (const std::bad_alloc&) {
        delivered = fail(allocation_failed());
    }
    // Only a successful call with an implicit key advances next_key; after any failure the next
    // call reuses the same key.
    if (delivered && sequence) ++pipeline.next_key;  // wraps from 2^64 - 1 to 0
    return delivered;
}

// The shape follows the kind: U8Chw and F32Chw become (c, h, w), a 2-D raster becomes (h, w), and
// anything else becomes (h, w, c). The data alternative, whatever its element type, is moved into
// array_owning.
PyResult<PyRef> raster_to_python(OutputRaster raster) {
    const auto h = static_cast<npy_intp>(raster.height);
    const auto w = static_cast<npy_intp>(raster.width);
    const auto c = static_cast<npy_intp>(raster.channels);
    const bool chw = raster.kind == RasterKind::U8Chw || raster.kind == RasterKind::F32Chw;
    return std::visit(
        [&](auto& data) -> PyResult<PyRef> {
            if (chw) return array_owning(std::move(data), {c, h, w});
            if (raster.ndim == 2) return array_owning(std::move(data), {h, w});
            return array_owning(std::move(data), {h, w, c});
        },
        raster.data);
}

// Rasters and masks become arrays, and encoded bytes are copied into a Python bytes object. Any
// other output, such as WrittenOutput, becomes None.
PyResult<PyRef> output_to_python(NativeOutput output) {
    if (auto* raster = std::get_if<OutputRaster>(&output)) return raster_to_python(std::move(*raster));
    if (auto* mask = std::get_if<MaskRasterOutput>(&output)) {
        return array_owning(std::move(mask->data), {static_cast<npy_intp>(mask->height), static_cast<npy_intp>(mask->width)});
    }
    if (auto* encoded = std::get_if<EncodedOutput>(&output)) {
        PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(encoded->bytes.data()),
                                                             static_cast<Py_ssize_t>(encoded->bytes.size())));
        // PyBytes_FromStringAndSize has already set the Python exception when it returns null.
        if (!bytes) return raised();
        return bytes;
    }
    return PyRef::borrow(Py_None);
}

}  // namespace

// Also returned when the sequence lock is poisoned. raise_run_error raises it as a runtime error
// directly, without consulting core_kind.
PipelineRunError PipelineRunError::pool_poisoned() {
    return {Kind::PoolPoisoned, CoreErrorKind::Runtime, std::string(WORKSPACE_POOL_POISONED)};
}

// Sets exactly one Python exception per kind. InvalidType raises TypeError, read and write
// failures raise an OS error, and a poisoned pool raises a runtime error. Codec, value, size and
// sink-contract errors raise ValueError, and Core errors go through raise_core_error with their
// core kind.
void raise_run_error(const PipelineRunError& error) {
    switch (error.kind) {
        case PipelineRunError::Kind::Core: raise_core_error({error.core_kind, error.message}); return;
        case PipelineRunError::Kind::PoolPoisoned: raise_runtime_error(error.message); return;
        case PipelineRunError::Kind::InvalidType: PyErr_SetString(PyExc_TypeError, error.message.c_str()); return;
        case PipelineRunError::Kind::ReadSource:
        case PipelineRunError::Kind::WriteDestination: raise_os_error(error.message); return;
        case PipelineRunError::Kind::Codec:
        case PipelineRunError::Kind::InvalidValue:
        case PipelineRunError::Kind::EncodedTooLarge:
        case PipelineRunError::Kind::EncodedSinkContract: raise_value_error(error.message); return;
    }
}

std::expected<std::vector<std::vector<NativeOutput>>, PipelineRunError> execute(PipelineState& pipeline,
                                                                                PreparedCall& call,
                                                                                std::optional<std::uint64_t> key) {
    // Also turns a bad_alloc during acquisition into an ordinary failure. run_inputs catches its
    // own bad_alloc so that the sequence guard is released first.
    try {
        auto inputs = acquire(pipeline, call);
        if (!inputs) return fail(std::move(inputs.error()));
        return run_inputs(pipeline, call, std::move(*inputs), key);
    } catch (const std::bad_alloc&) {
        return fail(allocation_failed());
    }
}

PyResult<PyRef> outputs_to_python(std::vector<std::vector<NativeOutput>> outputs) {
    // Builds one tuple per target, holding one item per sink in declaration order.
    // PyTuple_SET_ITEM steals the released reference. If a conversion fails partway, dropping
    // result frees the partly filled tuples and the outputs not yet converted.
    PyRef result = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(outputs.size())));
    if (!result) return raised();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        PyRef target = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(outputs[i].size())));
        if (!target) return raised();
        for (std::size_t j = 0; j < outputs[i].size(); ++j) {
            PY_TRY(PyRef value, output_to_python(std::move(outputs[i][j])));
            PyTuple_SET_ITEM(target.get(), static_cast<Py_ssize_t>(j), value.release());
        }
        PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), target.release());
    }
    return result;
}

}  // namespace tessalumen::py
