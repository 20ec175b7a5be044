/*
 * Checks the Python-side target bindings of a call against the call's routes before any work
 * starts, and turns each one into a prepared target. `preflight` takes a tuple with one binding
 * per route; `read_binding` splits each binding into its source and the destinations of its write
 * outputs. `prepare_source` turns the source into a borrowed or copied uint8 array, an
 * encoded-bytes snapshot, or a path, chosen by the route's source kind. Each write output then
 * gets a resolved format and encoder parameter, and its destination is checked on disk and against
 * every destination seen earlier in the same call. Any failure sets a Python exception and returns
 * the `raised()` marker, so that the first error stops the whole call.
 */
#include "bindings.h"

#include <sys/stat.h>

#include <cstring>
#include <new>
#include <optional>

#include "destination_path.h"
#include "encoded_snapshot.h"
#include "encoder_options.h"
#include "errors.h"
#include "numpy_api.h"
#include "target_label.h"
#include "try.h"

namespace tessalumen::py {
namespace {

// Sets the exception and returns the failure marker, so callers can write `return
// raise_type_error(...)` from any `PyResult` function.
std::unexpected<Raised> raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return raised();
}

using Components = std::vector<std::string>;

// The binding's source and the destinations of its write outputs.
struct Binding {
    PyRef source;
    std::vector<PathArgument> destinations;
};

// The attribute, or nothing when it is missing (an AttributeError while
// looking), without building an exception on the common path of a plain
// source; any other error is raised.
PyResult<std::optional<PyRef>> optional_attribute(PyObject* object, const char* name) {
    // An interned key; if interning fails, the Python error is already set.
    PyRef key = PyRef::steal(PyUnicode_InternFromString(name));
    if (!key) return raised();
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    const int found = PyObject_GetOptionalAttr(object, key.get(), &value);
#else
    const int found = _PyObject_LookupAttr(object, key.get(), &value);
#endif
    if (found < 0) return raised();
    if (found == 0) return std::nullopt;
    return PyRef::steal(value);
}

PyResult<Binding> read_binding(PyObject* binding) {
    PY_TRY(std::optional<PyRef> found, optional_attribute(binding, "_source"));
    // An object without `_source` is taken as the source itself and has no write destinations.
    if (!found) return Binding{PyRef::borrow(binding), {}};
    PyRef source = std::move(*found);
    PyRef writes = PyRef::steal(PyObject_GetAttrString(binding, "_write_bindings"));
    if (!writes) return raised();
    // The tuple's order decides which destination goes to which `WriteFile` output in `preflight`.
    if (!PyTuple_Check(writes.get())) return raise_type_conversion(writes.get(), "tuple");
    Binding result{std::move(source), {}};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(writes.get()); ++i) {
        PyRef destination = PyRef::steal(PyObject_GetAttrString(PyTuple_GET_ITEM(writes.get(), i), "_destination"));
        if (!destination) return raised();
        PY_TRY(PathArgument path, to_path(destination.get()));
        result.destinations.push_back(std::move(path));
    }
    return result;
}

// Elements of a strided uint8 array of 2 or 3 dimensions, in C order.
PyResult<Bytes> copy_in_c_order(PyArrayObject* array, const ArrayShape& shape) {
    Bytes data;
    try {
        // A `std::bad_alloc` from a very large array becomes a Python MemoryError rather than
        // escaping into the interpreter.
        data.resize(shape.height * shape.width * shape.channels);
    } catch (const std::bad_alloc&) {
        return raise_no_memory();
    }
    const auto* base = static_cast<const std::uint8_t*>(PyArray_DATA(array));
    const npy_intp* strides = PyArray_STRIDES(array);
    // A 2-D array has no channel axis; a channel stride of 0 makes `pixel[c * channel_stride]`
    // read its single sample.
    const npy_intp channel_stride = PyArray_NDIM(array) == 3 ? strides[2] : 0;
    const auto channels = static_cast<npy_intp>(shape.channels);
    // Each row is one contiguous run when neighbouring pixels lie `channels` bytes apart and
    // channels are adjacent. Example: columns 10..49 of a 100x200x3 array have strides (600, 3,
    // 1), so each row copies 40*3 = 120 bytes from `base + y*600`.
    const bool rows_are_contiguous = strides[1] == channels && (channels == 1 || channel_stride == 1);
    if (rows_are_contiguous) {
        // A window of a larger array, the usual strided input: whole rows at once.
        const std::size_t row_bytes = shape.width * shape.channels;
        for (npy_intp y = 0; y < static_cast<npy_intp>(shape.height); ++y) {
            std::memcpy(data.data() + static_cast<std::size_t>(y) * row_bytes, base + y * strides[0], row_bytes);
        }
        return data;
    }
    // Fallback for any other layout, such as a transposed array: each sample is fetched through
    // its own strides.
    std::size_t out = 0;
    for (npy_intp y = 0; y < static_cast<npy_intp>(shape.height); ++y) {
        for (npy_intp x = 0; x < static_cast<npy_intp>(shape.width); ++x) {
            const std::uint8_t* pixel = base + y * strides[0] + x * strides[1];
            for (npy_intp c = 0; c < static_cast<npy_intp>(shape.channels); ++c) data[out++] = pixel[c * channel_stride];
        }
    }
    return data;
}

PyResult<PreparedSource> prepare_array(PyObject* source, TargetRole role, const std::string& label) {
    // Only the uint8 dtype is accepted; the dtype is checked before the shape.
    if (!PyArray_Check(source) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(source)) != NPY_UINT8) {
        return raise_type_error(label + " must be a NumPy uint8 array");
    }
    auto* array = reinterpret_cast<PyArrayObject*>(source);
    const int ndim = PyArray_NDIM(array);
    const npy_intp* dims = PyArray_DIMS(array);
    const bool image = role == TargetRole::Image;
    // An image may be HW, HWC with 1 channel, or HWC with 3 channels; any other role accepts HW
    // only. Both dimensions must be at least 1, so a (480, 640, 4) image or a (0, 5) mask is
    // rejected.
    const bool valid = (ndim == 2 || (image && ndim == 3 && (dims[2] == 1 || dims[2] == 3))) && dims[0] >= 1 &&
                       dims[1] >= 1;
    if (!valid) {
        return raise_value_error(label + (image ? " must be a non-empty HW, HWC1, or HWC RGB array"
                                                : " must be a non-empty HW array"));
    }
    // A 2-D array is recorded with one channel.
    const ArrayShape shape{static_cast<std::uint64_t>(ndim), ndim == 3 ? static_cast<std::uint64_t>(dims[2]) : 1,
                           static_cast<std::uint64_t>(dims[0]), static_cast<std::uint64_t>(dims[1])};
    // A C-contiguous array is referenced rather than copied, which forces the call to keep the
    // interpreter lock (see `requires_interpreter_lock`); any other layout is copied into an owned
    // buffer first.
    if (PyArray_IS_C_CONTIGUOUS(array)) return BorrowedArray{PyRef::borrow(source), shape};
    PY_TRY(Bytes data, copy_in_c_order(array, shape));
    return CopiedArray{std::move(data), shape};
}

PyResult<PreparedSource> prepare_source(PyObject* source, const TargetRoute& route, const std::string& label) {
    switch (route.source) {
        case SourceKind::Array: return prepare_array(source, route.role, label);
        case SourceKind::Encoded: {
            // The snapshot is capped at the route's `max_encoded_bytes`.
            PY_TRY(Bytes data, snapshot_encoded(source, route.max_encoded_bytes, label));
            return EncodedSnapshot{std::move(data)};
        }
        case SourceKind::Path: {
            // Whatever error `to_path` raised is cleared and replaced by a TypeError that names
            // the target.
            auto path = to_path(source);
            if (!path) {
                PyErr_Clear();
                return raise_type_error(label + " source must be a local path");
            }
            return PathSource{std::move(*path)};
        }
    }
    // Reached only if `route.source` holds a value outside the enumerators handled above.
    return raise_runtime_error("unknown source kind");
}

PyResult<ResolvedWrite> resolve_write(const WriteFile& write, PathArgument path, TargetRole role,
                                      const std::string& label) {
    // An explicit format wins, and a suffix fills in when none is given. Example: PNG requested
    // for "out.jpg" is a conflict, while no format with an unrecognised suffix is an error.
    const std::optional<io::ImageFormat> suffix = format_from_suffix(path.native);
    const std::optional<io::ImageFormat> format = write.format ? write.format : suffix;
    if (!format) return raise_value_error("format is required for " + label + " destination without a JPEG or PNG suffix");
    if (write.format && suffix && *write.format != *suffix) {
        return raise_value_error(label + " output format conflicts with the destination suffix");
    }
    // Masks are never written as JPEG, whatever the suffix or requested format.
    if (role == TargetRole::Mask && *format == io::ImageFormat::Jpeg) {
        return raise_value_error("Mask Write output must use PNG");
    }
    // Quality and compression are folded into a single byte for the chosen format; invalid values
    // raise there.
    PY_TRY(const std::uint8_t parameter, encoder_parameter(*format, write.quality, write.compression));
    return ResolvedWrite{std::move(path), *format, parameter};
}

// A path holding a NUL byte names no directory (the system would read only
// the part before it).
bool is_directory(const std::string& path) {
    struct stat info {};
    // The NUL test comes first, so `stat` never sees a truncated path. A missing path or any
    // `stat` failure counts as not a directory.
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// On success the destination's components are appended to `used`, so later calls with the same
// vector catch duplicates across all targets of the call.
PyStatus check_destination(const PathArgument& path, const std::string& label, std::vector<Components>& used) {
    if (!file_name_of(path.native)) return raise_value_error(label + " destination must have a file name");
    bool parent_is_directory = false;
    bool destination_is_directory = false;
    {
        // A stat can wait on a slow or unreachable file system; other threads run meanwhile.
        GilRelease unlocked;
        parent_is_directory = is_directory(parent_of(path.native));
        // The second `stat` is skipped when the parent already failed.
        destination_is_directory = parent_is_directory && is_directory(path.native);
    }
    if (!parent_is_directory) {
        return raise_value_error(label + " destination parent '" + parent_of(path.display) + "' is not a directory");
    }
    if (destination_is_directory) {
        return raise_value_error(label + " destination '" + path.display + "' is a directory");
    }
    // Duplicates are compared by path components, so spellings that split into the same components
    // collide; each check scans every earlier destination.
    const std::vector<std::string_view> parts = path_components(path.native);
    Components components(parts.begin(), parts.end());
    for (const Components& earlier : used) {
        if (earlier == components) return raise_value_error("duplicate target destination '" + path.display + "'");
    }
    used.push_back(std::move(components));
    return {};
}

}  // namespace

PyResult<PreparedCall> preflight(const std::vector<TargetRoute>& routes, PyObject* bindings) {
    // Exactly one binding per route, matched by position.
    if (!PyTuple_Check(bindings)) return raise_type_conversion(bindings, "tuple");
    const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(bindings));
    if (count != routes.size()) {
        return raise_type_error("expected " + std::to_string(routes.size()) + " target bindings, received " +
                                std::to_string(count));
    }

    // The interpreter-lock flag starts false and is set by any borrowed array below.
    PreparedCall call{{}, false};
    call.targets.reserve(routes.size());
    std::vector<Components> used_destinations;  // of every destination so far, all targets
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const TargetRoute& route = routes[i];
        // `PyTuple_GET_ITEM` returns a borrowed reference; the tuple keeps it alive for this call.
        PY_TRY(Binding binding, read_binding(PyTuple_GET_ITEM(bindings, static_cast<Py_ssize_t>(i))));
        std::string label = target_label(i, route.name);
        PY_TRY(PreparedSource source, prepare_source(binding.source.get(), route, label));

        std::size_t writes = 0;
        // Only `WriteFile` outputs take destinations, and their count must equal what
        // `read_binding` found, so the indexing below stays in range.
        for (const OutputRoute& output : route.outputs) writes += std::holds_alternative<WriteFile>(output.kind) ? 1 : 0;
        if (binding.destinations.size() != writes) {
            return raise_type_error("expected " + std::to_string(writes) + " Write bindings for " + label + ", received " +
                                    std::to_string(binding.destinations.size()));
        }

        std::vector<PreparedSink> sinks;
        sinks.reserve(route.outputs.size());
        std::size_t next_destination = 0;
        // Destinations are handed out in the order the write outputs appear in the route.
        for (const OutputRoute& output : route.outputs) {
            if (const auto* write = std::get_if<WriteFile>(&output.kind)) {
                PY_TRY(ResolvedWrite resolved,
                       resolve_write(*write, std::move(binding.destinations[next_destination++]), route.role, label));
                sinks.emplace_back(std::move(resolved));
            } else {
                // Non-write outputs become sinks unchanged. The `if constexpr` keeps `WriteFile`,
                // which has no sink of its own, from being instantiated here.
                std::visit(
                    [&sinks](const auto& kind) {
                        if constexpr (!std::is_same_v<std::decay_t<decltype(kind)>, WriteFile>) sinks.emplace_back(kind);
                    },
                    output.kind);
            }
        }
        // Disk checks run only after every output of this target has resolved, so format errors
        // for a target are reported before file-system errors.
        for (const PreparedSink& sink : sinks) {
            if (const auto* write = std::get_if<ResolvedWrite>(&sink)) {
                PY_CHECK(check_destination(write->path, label, used_destinations));
            }
        }

        // Stays set for the whole call once any target borrows an array.
        call.requires_interpreter_lock |= std::holds_alternative<BorrowedArray>(source);
        call.targets.push_back({std::move(label), std::move(source), std::move(sinks)});
    }
    return call;
}

}  // namespace tessalumen::py
