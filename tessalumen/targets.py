"""Target declarations: which images and masks a pipeline processes, and how.

A declaration is the dictionary ``_tessalumen.Pipeline`` takes in its
``targets`` list. ``image_target`` and ``mask_target`` build them with short
output names; ``resolve`` turns the forms a ``tessalumen.Pipeline`` accepts
("image", "image+mask", or a list of declarations) into the module's list,
with every target named and encoded and file inputs bounded by a pixel limit.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Literal, Union

DEFAULT_MAX_PIXELS = 100_000_000
"""Pixel limit for decoding encoded and file inputs unless a pipeline says otherwise.

Like other imaging libraries' decompression-bomb guards, it stops a small
file from declaring an enormous image (a 130 KB PNG can describe gigabytes of
pixels). 100 million pixels is the limit of ``read_image`` / ``decode_image``
as well. Raise it with ``Pipeline(..., max_pixels=N)`` or switch it off with
``max_pixels=None``.
"""

Source = Literal["array", "encoded", "path"]
OutputSpec = Union[str, Mapping[str, Any]]

TARGET_KEYS = ("role", "fill", "outputs", "carrier", "max_pixels", "max_encoded_bytes", "decode_mode", "name")
OUTPUT_KEYS = ("type", "format", "quality", "compression", "name")

# Short output names and the output declarations they stand for.
OUTPUTS: dict[str, dict[str, str]] = {
    "array": {"type": "return_array"},
    "tensor": {"type": "return_tensor"},
    "write": {"type": "write"},
    "png": {"type": "encode", "format": "png"},
    "jpeg": {"type": "encode", "format": "jpeg"},
}

SHORTHANDS = ("image", "image+mask")
BAD_TARGETS = "targets must be 'image', 'image+mask', or a list of target declarations, not {value!r}"
BAD_OUTPUT = "output must be one of {names} or an output declaration dict, not {value!r}"
UNKNOWN_TARGET_KEY = "target {index}: unknown key {key!r}; target keys are: {keys}"
UNKNOWN_OUTPUT_KEY = "target {index}: output {output}: unknown key {key!r}; output keys are: {keys}"
NOT_A_DECLARATION = "target {index}: a target declaration must be a dict, not {type!r}"
DUPLICATE_NAME = "two targets are named {name!r}; give each target its own \"name\""
DUPLICATE_RESULT = ("two outputs deliver under the result key {name!r}; give them distinct \"name\" "
                    "entries in their output declarations")


def output(spec: OutputSpec) -> dict[str, Any]:
    """An output declaration from a short name ("array", "tensor", "write", "png", "jpeg") or a dict."""
    if isinstance(spec, str) and spec in OUTPUTS:
        return dict(OUTPUTS[spec])
    if isinstance(spec, Mapping):
        return dict(spec)
    raise ValueError(BAD_OUTPUT.format(names=", ".join(map(repr, OUTPUTS)), value=spec))


def image_target(name: str = "image", *, source: Source = "array", outputs: Iterable[OutputSpec] = ("array",),
                 decode_mode: Literal["rgb", "gray"] | None = None, max_pixels: int | None = DEFAULT_MAX_PIXELS,
                 max_encoded_bytes: int | None = None) -> dict[str, Any]:
    """Declare an image target.

    ``source``: "array" (a NumPy uint8 array of shape (H, W), (H, W, 1) or
    (H, W, 3)), "encoded" (JPEG or PNG bytes) or "path" (a JPEG or PNG file).
    ``outputs``: short names or output declarations, delivered in order:
    "array" (HWC NumPy array), "tensor" (CHW array, handed to torch when the
    pipeline has ``tensor=True``), "png" / "jpeg" (encoded bytes), "write" (a
    file written atomically to a destination given at call time).
    ``decode_mode`` "rgb" (default) or "gray" for encoded and file inputs.
    ``max_pixels`` / ``max_encoded_bytes`` bound encoded and file inputs
    (None: no limit); they are not used for arrays.
    """
    declaration: dict[str, Any] = {"role": "image", "carrier": source, "outputs": [output(o) for o in outputs],
                                   "name": name}
    if source != "array":
        declaration.update(max_pixels=max_pixels, max_encoded_bytes=max_encoded_bytes)
        if decode_mode is not None:
            declaration["decode_mode"] = decode_mode
    return declaration


def mask_target(name: str = "mask", *, fill: int = 0, source: Source = "array",
                outputs: Iterable[OutputSpec] = ("array",), max_pixels: int | None = DEFAULT_MAX_PIXELS,
                max_encoded_bytes: int | None = None) -> dict[str, Any]:
    """Declare a label-mask target that follows the images' geometry.

    ``fill`` (0 to 255) is the label written where geometric steps uncover
    pixels (padding, rotation corners). Masks are never blended: every step
    moves them with nearest neighbour, and colour steps leave them alone.
    ``source``: "array" (an (H, W) uint8 array), "encoded" or "path" (a gray
    or indexed PNG; palette indices are the labels). Outputs as for
    ``image_target``; encoded and written masks are PNG.
    """
    declaration: dict[str, Any] = {"role": "mask", "fill": fill, "carrier": source,
                                   "outputs": [output(o) for o in outputs], "name": name}
    if source != "array":
        declaration.update(max_pixels=max_pixels, max_encoded_bytes=max_encoded_bytes)
    return declaration


def shorthand(targets: str, *, source: Source, tensor: bool, max_pixels: int | None) -> list[dict[str, Any]]:
    """The declarations behind "image" and "image+mask"."""
    image = image_target(source=source, outputs=("tensor" if tensor else "array",), max_pixels=max_pixels)
    if targets == "image":
        return [image]
    return [image, mask_target(source=source, max_pixels=max_pixels)]


def resolve(targets: str | Sequence[Mapping[str, Any]], *, source: Source, tensor: bool,
            max_pixels: int | None) -> list[dict[str, Any]]:
    """The module's declaration list for the ``targets`` argument of ``tessalumen.Pipeline``.

    Declarations given as dicts are copied, checked for unknown keys (the
    module ignores them, which would hide a misspelt key), named after their
    role when they have no "name", and given ``max_pixels`` when they read
    encoded or file inputs and do not set "max_pixels" themselves.
    """
    if isinstance(targets, str):
        if targets not in SHORTHANDS:
            raise ValueError(BAD_TARGETS.format(value=targets))
        return shorthand(targets, source=source, tensor=tensor, max_pixels=max_pixels)
    if not isinstance(targets, Sequence):
        raise TypeError(BAD_TARGETS.format(value=targets))
    declarations = [_declaration(index, d, max_pixels) for index, d in enumerate(targets)]
    names = [d.get("name") for d in declarations]
    for name in names:
        if names.count(name) > 1:
            raise ValueError(DUPLICATE_NAME.format(name=name))
    return declarations


def _declaration(index: int, declaration: object, max_pixels: int | None) -> dict[str, Any]:
    if not isinstance(declaration, Mapping):
        raise TypeError(NOT_A_DECLARATION.format(index=index, type=type(declaration).__name__))
    copy = dict(declaration)
    for key in copy:
        if key not in TARGET_KEYS:
            raise ValueError(UNKNOWN_TARGET_KEY.format(index=index, key=key, keys=", ".join(TARGET_KEYS)))
    outputs = copy.get("outputs")
    if isinstance(outputs, list):
        copy["outputs"] = [_output_declaration(index, j, o) for j, o in enumerate(outputs)]
    if copy.get("name") is None and isinstance(copy.get("role"), str):
        copy["name"] = copy["role"]
    if copy.get("carrier") in ("encoded", "path") and "max_pixels" not in copy:
        copy["max_pixels"] = max_pixels
    return copy


def _output_declaration(index: int, position: int, declaration: object) -> object:
    if isinstance(declaration, str):
        return output(declaration)
    if isinstance(declaration, Mapping):
        for key in declaration:
            if key not in OUTPUT_KEYS:
                raise ValueError(UNKNOWN_OUTPUT_KEY.format(index=index, output=position, key=key,
                                                           keys=", ".join(OUTPUT_KEYS)))
        return dict(declaration)
    return declaration  # the module reports the wrong type


def result_keys(declarations: Sequence[Mapping[str, Any]]) -> list[tuple[str, int, int, bool]]:
    """Where each returned output lands: (result key, target index, output index, is tensor).

    Every output but "write" is returned, under its own "name" or else its
    target's name.
    """
    keys: list[tuple[str, int, int, bool]] = []
    for t, declaration in enumerate(declarations):
        for o, out in enumerate(declaration["outputs"]):
            if out["type"] == "write":
                continue
            key = out.get("name") or declaration["name"]
            if any(key == k[0] for k in keys):
                raise ValueError(DUPLICATE_RESULT.format(name=key))
            keys.append((key, t, o, out["type"] == "return_tensor"))
    return keys


def write_counts(declarations: Sequence[Mapping[str, Any]]) -> list[int]:
    """The number of "write" outputs of each target."""
    return [sum(1 for out in d["outputs"] if out["type"] == "write") for d in declarations]
