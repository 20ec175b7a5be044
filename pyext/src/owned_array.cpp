/*
 * Wraps a moved-in sample vector as a NumPy array without copying it. The vector is moved to the
 * heap and owned by a named capsule whose destructor deletes it. That capsule becomes the array's
 * base object, so the buffer lives exactly as long as the array. The three public overloads differ
 * only in element type, which NumpyType maps to a NumPy type number.
 */
#include "owned_array.h"

#include <new>

#include "errors.h"

namespace tessalumen::py {
namespace {

constexpr const char* CAPSULE_NAME = "tessalumen.buffer";

template <class T>
struct NumpyType;
template <>
struct NumpyType<std::uint8_t> {
    static constexpr int value = NPY_UINT8;
};
template <>
struct NumpyType<std::uint16_t> {
    static constexpr int value = NPY_UINT16;
};
template <>
struct NumpyType<float> {
    static constexpr int value = NPY_FLOAT32;
};

template <class Buffer>
void release_buffer(PyObject* capsule) {
    // Capsule destructor; PyCapsule_GetPointer finds the buffer only because the name matches the
    // one given at creation.
    delete static_cast<Buffer*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
}

template <class Buffer>
PyResult<PyRef> make_array(Buffer data, std::initializer_list<npy_intp> shape) {
    using T = typename Buffer::value_type;
    auto* buffer = new (std::nothrow) Buffer(std::move(data));
    if (buffer == nullptr) return raise_no_memory();
    PyRef capsule = PyRef::steal(PyCapsule_New(buffer, CAPSULE_NAME, release_buffer<Buffer>));
    // Until the capsule exists, nothing else owns the buffer, so it is deleted here. From then on,
    // dropping the capsule frees it.
    if (!capsule) {
        delete buffer;
        return raised();
    }
    // An empty vector may have no storage; NumPy needs some address.
    static T empty_storage{};
    T* storage = buffer->empty() ? &empty_storage : buffer->data();
    std::vector<npy_intp> dims(shape);
    PyRef array = PyRef::steal(PyArray_SimpleNewFromData(static_cast<int>(dims.size()), dims.data(),
                                                         NumpyType<T>::value, storage));
    // On this path and on a failed SetBaseObject, the capsule's destructor deletes the buffer once
    // the last reference goes.
    if (!array) return raised();
    // PyArray_SetBaseObject takes the capsule's reference, also when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0) return raised();
    return array;
}

}  // namespace

PyResult<PyRef> array_owning(io::U16Samples data, std::initializer_list<npy_intp> shape) {
    return make_array(std::move(data), shape);
}
PyResult<PyRef> array_owning(Bytes data, std::initializer_list<npy_intp> shape) {
    return make_array(std::move(data), shape);
}
PyResult<PyRef> array_owning(Floats data, std::initializer_list<npy_intp> shape) {
    return make_array(std::move(data), shape);
}

}  // namespace tessalumen::py
