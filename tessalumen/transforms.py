"""Typed transforms: one frozen dataclass per registered transform.

Each class takes keyword arguments with the defaults a user of the common
augmentation libraries expects and produces, through ``to_dict()``, exactly
the dictionary that ``_tessalumen.Pipeline`` parses. The dictionaries stay the
wire format: a pipeline file stores them, and ``from_dict`` reads them back.

Constructing a transform checks the Python types of its arguments and brings
them to one canonical form (tuples of floats for ranges, a tuple of ints for a
fill); the values themselves (ranges, sizes, probabilities) are checked by the
native module when a pipeline is built, with the module's own messages.

Ranges are ``(lo, hi)`` pairs from which one value is drawn per call. Where a
single number is accepted for a range, the docstring says what it means.
Images are ``uint8``: fills, thresholds and noise levels are 8-bit sample
values (0 to 255).
"""

from __future__ import annotations

import dataclasses
import operator
from collections.abc import Mapping, Sequence
from typing import Any, ClassVar, Literal, Union

Interpolation = Literal["nearest", "bilinear"]
BorderMode = Literal["constant", "reflect101"]
Position = Literal["center", "top_left", "top_right", "bottom_left", "bottom_right", "random"]
HoleUnit = Literal["fraction", "pixels"]
Number = Union[int, float]
RangeArg = Union[Number, Sequence[Number]]
# Aliases of the same types whose names say how an argument is read (see _CONVERSIONS).
SymmetricRangeArg = RangeArg
FactorRangeArg = RangeArg
ShearArg = Union[Number, Sequence[Number]]
CountRangeArg = Union[int, Sequence[int]]
HoleRangeArg = Union[Number, Sequence[Number]]
FillArg = Union[int, Sequence[int]]
ValuesArg = Union[Number, Sequence[Number]]

MISSING_FIELD = "missing transform field: {key}"
UNKNOWN_TYPE = "unknown transform type: {type}"
UNKNOWN_KEY = "{where}{type} has no key {key!r}; its keys are: {keys}"
NOT_A_DICT = "a transform must be a Transform or a dict, not {type!r}"


class Transform:
    """Base of the typed transforms. Subclasses are frozen dataclasses."""

    name: ClassVar[str]
    p: float

    def to_dict(self) -> dict[str, Any]:
        """The dictionary that ``_tessalumen.Pipeline`` accepts for this step."""
        wire: dict[str, Any] = {"type": self.name}
        for f in dataclasses.fields(self):  # type: ignore[arg-type]
            value = getattr(self, f.name)
            wire[f.name] = list(value) if isinstance(value, tuple) else value
        return wire

    def __post_init__(self) -> None:
        for f in dataclasses.fields(self):  # type: ignore[arg-type]
            convert = _CONVERSIONS[f.type]  # type: ignore[index]
            object.__setattr__(self, f.name, convert(getattr(self, f.name), f"{self.name} {f.name}"))


# --- conversions -------------------------------------------------------------
#
# Each takes the argument and the "<Transform> <field>" label used in messages,
# and returns the canonical value or raises TypeError naming the field.


def _type_error(label: str, expected: str, value: object) -> TypeError:
    return TypeError(f"{label} must be {expected}, not {type(value).__name__!r}")


def _integer(value: object, label: str) -> int:
    if isinstance(value, bool):
        raise _type_error(label, "an integer", value)
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise _type_error(label, "an integer", value) from None


def _optional_integer(value: object, label: str) -> int | None:
    return None if value is None else _integer(value, label)


def _real(value: object, label: str) -> float:
    if isinstance(value, (bool, str, bytes)) or value is None:
        raise _type_error(label, "a number", value)
    try:
        return float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise _type_error(label, "a number", value) from None


def _flag(value: object, label: str) -> bool:
    if type(value).__name__ == "bool_":  # a NumPy boolean scalar
        return bool(value)
    if not isinstance(value, bool):
        raise _type_error(label, "True or False", value)
    return value


def _text(value: object, label: str) -> str:
    if not isinstance(value, str):
        raise _type_error(label, "a string", value)
    return value


def _is_number(value: object) -> bool:
    """A scalar: something float() or index() converts that is not a sequence (a 2-item array is a pair)."""
    return not isinstance(value, (bool, str, bytes)) and not hasattr(value, "__iter__") and (
        hasattr(value, "__float__") or hasattr(value, "__index__"))


def _is_integer(value: object) -> bool:
    return not isinstance(value, bool) and not hasattr(value, "__iter__") and hasattr(value, "__index__")


def _sequence(value: object, label: str, length: int | None, expected: str) -> tuple:
    if isinstance(value, (str, bytes, Mapping)) or not hasattr(value, "__iter__"):
        raise _type_error(label, expected, value)
    items = tuple(value)  # type: ignore[call-overload]
    if length is not None and len(items) != length:
        raise ValueError(f"{label}: expected a sequence of length {length} (got {len(items)})")
    return items


def _range(value: object, label: str) -> tuple[float, float]:
    """A (lo, hi) pair; a single number v means the fixed value (v, v)."""
    if _is_number(value):
        v = _real(value, label)
        return (v, v)
    lo, hi = _sequence(value, label, 2, "a number or a (lo, hi) pair")
    return (_real(lo, label), _real(hi, label))


def _symmetric_range(value: object, label: str) -> tuple[float, float]:
    """A (lo, hi) pair; a single number d means (-d, d)."""
    if _is_number(value):
        d = _real(value, label)
        return (-d, d)
    return _range(value, label)


def _factor_range(value: object, label: str) -> tuple[float, float]:
    """A (lo, hi) pair of factors; a single number f means (max(0, 1 - f), 1 + f)."""
    if _is_number(value):
        f = _real(value, label)
        return (max(0.0, 1.0 - f), 1.0 + f)
    return _range(value, label)


def _shear(value: object, label: str) -> tuple[float, float, float, float]:
    """Four values (x lo, x hi, y lo, y hi); s means (-s, s, 0, 0); (a, b) means (a, b, 0, 0)."""
    if _is_number(value):
        s = _real(value, label)
        return (-s, s, 0.0, 0.0)
    items = _sequence(value, label, None, "a number or a sequence of 2 or 4 numbers")
    if len(items) not in (2, 4):
        raise ValueError(f"{label}: expected a sequence of length 2 or 4 (got {len(items)})")
    values = tuple(_real(v, label) for v in items)
    return values + (0.0, 0.0) if len(values) == 2 else values  # type: ignore[return-value]


def _count_range(value: object, label: str) -> tuple[int, int]:
    """A (lo, hi) pair of integers; a single integer n means (n, n)."""
    if _is_integer(value):
        n = _integer(value, label)
        return (n, n)
    lo, hi = _sequence(value, label, 2, "an integer or a (lo, hi) pair of integers")
    return (_integer(lo, label), _integer(hi, label))


def _hole_range(value: object, label: str) -> tuple[Number, Number]:
    """Hole sizes: integers (pixels) or fractions of the image side, kept as given."""
    if _is_number(value):
        value = (value, value)
    lo, hi = _sequence(value, label, 2, "a (lo, hi) pair")
    return tuple(_integer(v, label) if _is_integer(v) else _real(v, label)
                 for v in (lo, hi))  # type: ignore[return-value]


def _fill(value: object, label: str) -> tuple[int, ...]:
    """One value for every channel, or three values (R, G, B)."""
    if _is_integer(value):
        return (_integer(value, label),)
    return tuple(_integer(v, label) for v in _sequence(value, label, None, "an integer or a sequence of integers"))


def _values(value: object, label: str) -> tuple[float, ...]:
    """One value for every channel, or three values (R, G, B)."""
    if _is_number(value):
        return (_real(value, label),)
    return tuple(_real(v, label) for v in _sequence(value, label, None, "a number or a sequence of numbers"))


def _optional_hole_unit(value: object, label: str) -> str | None:
    return None if value is None else _text(value, label)


# The conversion of each field, by the text of its annotation (annotations stay
# text under "from __future__ import annotations"): the annotation of a field
# is the one place that says how its argument is read.
_CONVERSIONS = {
    "int": _integer,
    "int | None": _optional_integer,
    "float": _real,
    "bool": _flag,
    "RangeArg": _range,
    "SymmetricRangeArg": _symmetric_range,
    "FactorRangeArg": _factor_range,
    "ShearArg": _shear,
    "CountRangeArg": _count_range,
    "HoleRangeArg": _hole_range,
    "FillArg": _fill,
    "ValuesArg": _values,
    "Interpolation": _text,
    "BorderMode": _text,
    "Position": _text,
    "HoleUnit | None": _optional_hole_unit,
}

_frozen = dataclasses.dataclass(frozen=True, kw_only=True)


# --- geometry ----------------------------------------------------------------


@_frozen
class Resize(Transform):
    """Resize to a fixed ``height`` x ``width`` (pixels, each at least 1).

    ``interpolation`` is "bilinear" (default) or "nearest"; ``antialias``
    (default True, as in torchvision v2) widens the bilinear filter when a side
    shrinks. Masks are always resized with nearest neighbour. ``p`` is the
    probability of applying the step (default 1.0).
    """

    name: ClassVar[str] = "Resize"
    height: int
    width: int
    interpolation: Interpolation = "bilinear"
    antialias: bool = True
    p: float = 1.0


@_frozen
class LongestMaxSize(Transform):
    """Scale the image so that its longer side becomes ``max_size`` pixels.

    The other side keeps the aspect ratio (rounded half up, at least 1 pixel);
    images are enlarged as well as shrunk. ``interpolation`` "bilinear"
    (default) or "nearest"; ``antialias`` default True. ``p`` default 1.0.
    """

    name: ClassVar[str] = "LongestMaxSize"
    max_size: int
    interpolation: Interpolation = "bilinear"
    antialias: bool = True
    p: float = 1.0


@_frozen
class RandomCrop(Transform):
    """Crop a ``height`` x ``width`` window (pixels) at a uniformly random position.

    The crop must fit the image at that step ("crop larger than input"
    otherwise; put a ``PadIfNeeded`` before it to accept smaller images).
    ``p`` default 1.0.
    """

    name: ClassVar[str] = "RandomCrop"
    height: int
    width: int
    p: float = 1.0


@_frozen
class RandomResizedCrop(Transform):
    """Crop a random area and aspect ratio, then resize it to ``height`` x ``width``.

    ``scale``: range of the crop area as a fraction of the image area, in
    (0, 1]; default (0.08, 1.0) as in torchvision and albumentations.
    ``ratio``: range of the crop's width / height, positive; default
    (3/4, 4/3) as in the peers. After ten failed attempts the crop falls back
    to the centred largest window within ``ratio``. ``interpolation``
    "bilinear" (default) or "nearest"; ``antialias`` default True. ``p``
    default 1.0.
    """

    name: ClassVar[str] = "RandomResizedCrop"
    height: int
    width: int
    scale: RangeArg = (0.08, 1.0)
    ratio: RangeArg = (3 / 4, 4 / 3)
    interpolation: Interpolation = "bilinear"
    antialias: bool = True
    p: float = 1.0


@_frozen
class HorizontalFlip(Transform):
    """Mirror left to right with probability ``p`` (default 0.5, as in the peers)."""

    name: ClassVar[str] = "HorizontalFlip"
    p: float = 0.5


@_frozen
class VerticalFlip(Transform):
    """Mirror top to bottom with probability ``p`` (default 0.5, as in the peers).

    The raw module's dictionary default is 1.0; this class always states its
    probability in the dictionary it emits.
    """

    name: ClassVar[str] = "VerticalFlip"
    p: float = 0.5


@_frozen
class CenterCrop(Transform):
    """Crop the central ``height`` x ``width`` window (pixels).

    An odd remainder goes to the bottom and right. The crop must fit the image
    at that step. ``p`` default 1.0.
    """

    name: ClassVar[str] = "CenterCrop"
    height: int
    width: int
    p: float = 1.0


@_frozen
class PadIfNeeded(Transform):
    """Pad so that each side reaches a minimum, or a multiple of a divisor.

    Per axis give exactly one of ``min_height`` / ``pad_height_divisor`` (and
    ``min_width`` / ``pad_width_divisor``), the other None; defaults
    min_height = min_width = 1024 as in albumentations. ``position`` of the
    image inside the padded raster: "center" (default), "top_left",
    "top_right", "bottom_left", "bottom_right" or "random". ``border_mode``
    "constant" (default: padding takes ``fill``) or "reflect101" (mirror
    without repeating the edge). ``fill``: one 8-bit value for all channels
    (default 0) or three (R, G, B). Masks are padded with their target's fill.
    ``p`` default 1.0.
    """

    name: ClassVar[str] = "PadIfNeeded"
    min_height: int | None = 1024
    min_width: int | None = 1024
    pad_height_divisor: int | None = None
    pad_width_divisor: int | None = None
    position: Position = "center"
    border_mode: BorderMode = "constant"
    fill: FillArg = 0
    p: float = 1.0


# --- dropout and colour ------------------------------------------------------


@_frozen
class CoarseDropout(Transform):
    """Fill random rectangular holes with ``fill`` (image only; masks are unchanged).

    ``num_holes_range``: range of the hole count, at least 1; default (1, 2).
    ``hole_height_range`` / ``hole_width_range``: hole sizes, default
    (0.1, 0.2). As in albumentations, floats are fractions of the image side
    in (0, 1] and integers are pixels; the unit can also be given explicitly
    with ``hole_height_unit`` / ``hole_width_unit`` ("fraction" or "pixels").
    ``fill``: one 8-bit value or three (R, G, B); default 0. ``p`` default 0.5.
    """

    name: ClassVar[str] = "CoarseDropout"
    num_holes_range: CountRangeArg = (1, 2)
    hole_height_range: HoleRangeArg = (0.1, 0.2)
    hole_width_range: HoleRangeArg = (0.1, 0.2)
    hole_height_unit: HoleUnit | None = None
    hole_width_unit: HoleUnit | None = None
    fill: FillArg = 0
    p: float = 0.5

    def __post_init__(self) -> None:
        super().__post_init__()
        for axis in ("height", "width"):
            unit_key, range_key = f"hole_{axis}_unit", f"hole_{axis}_range"
            lo, hi = getattr(self, range_key)
            unit = getattr(self, unit_key)
            if unit is None:
                unit = "pixels" if all(isinstance(v, int) for v in (lo, hi)) else "fraction"
                object.__setattr__(self, unit_key, unit)
            if unit == "fraction":
                object.__setattr__(self, range_key, (float(lo), float(hi)))
            elif unit == "pixels":
                label = f"{self.name} {range_key}"
                object.__setattr__(self, range_key, (_integer(lo, label), _integer(hi, label)))

    def to_dict(self) -> dict[str, Any]:
        # Each unit right before its range, the order in which the module reads them.
        wire = super().to_dict()
        return {key: wire[key] for key in ("type", *wire_keys(CoarseDropout))}


@_frozen
class ColorJitter(Transform):
    """Change brightness, contrast, saturation and hue, in a random order.

    ``brightness``, ``contrast``, ``saturation``: ranges of multiplicative
    factors, non-negative (1 keeps the image); a single number f means
    (max(0, 1 - f), 1 + f) as in torchvision. ``hue``: range of hue shifts as
    a fraction of a full turn, within [-0.5, 0.5]; a single number h means
    (-h, h). Defaults (0.8, 1.2) for the factors and (-0.5, 0.5) for hue, with
    ``p`` 0.5, as in albumentations. On gray images only brightness and
    contrast act.
    """

    name: ClassVar[str] = "ColorJitter"
    brightness: FactorRangeArg = (0.8, 1.2)
    contrast: FactorRangeArg = (0.8, 1.2)
    saturation: FactorRangeArg = (0.8, 1.2)
    hue: SymmetricRangeArg = (-0.5, 0.5)
    p: float = 0.5


@_frozen
class Grayscale(Transform):
    """Turn RGB pixels gray (weights 0.299, 0.587, 0.114); the image keeps 3 channels.

    Gray images are unchanged. ``p`` default 1.0, as torchvision's Grayscale
    (use a lower ``p`` for a random grayscale).
    """

    name: ClassVar[str] = "Grayscale"
    p: float = 1.0


@_frozen
class Invert(Transform):
    """Replace every sample x by 255 - x. ``p`` default 0.5, as in the peers."""

    name: ClassVar[str] = "Invert"
    p: float = 0.5


@_frozen
class Solarize(Transform):
    """Invert the samples at or above ``threshold`` (0 to 255, default 128).

    ``p`` default 0.5, as in the peers.
    """

    name: ClassVar[str] = "Solarize"
    threshold: int = 128
    p: float = 0.5


@_frozen
class Posterize(Transform):
    """Keep the top ``bits`` bits of every sample (1 to 8, default 4 as in albumentations).

    ``p`` default 0.5, as in the peers.
    """

    name: ClassVar[str] = "Posterize"
    bits: int = 4
    p: float = 0.5


# --- warps -------------------------------------------------------------------


@_frozen
class Affine(Transform):
    """Rotate, translate, scale and shear around the image centre.

    ``degrees``: rotation range in degrees (a single number d means (-d, d));
    default (0, 0). ``translate``: maximum shift (x, y) as fractions of the
    width and height, each in [0, 1]; default (0, 0). ``scale``: range of
    scale factors, positive; default (1, 1). ``shear``: degrees, within
    (-90, 90): s means (-s, s) along x, (a, b) a range along x, four values
    ranges along x and y; default none. ``interpolation`` "bilinear"
    (default) or "nearest"; ``border_mode`` "constant" (default, uncovered
    pixels take ``fill``) or "reflect101"; ``fill`` one 8-bit value (default
    0) or three. Masks follow with nearest neighbour and their target's fill.
    ``p`` default 0.5, as in albumentations.
    """

    name: ClassVar[str] = "Affine"
    degrees: SymmetricRangeArg = (0.0, 0.0)
    translate: RangeArg = (0.0, 0.0)
    scale: RangeArg = (1.0, 1.0)
    shear: ShearArg = (0.0, 0.0, 0.0, 0.0)
    interpolation: Interpolation = "bilinear"
    border_mode: BorderMode = "constant"
    fill: FillArg = 0
    p: float = 0.5


@_frozen
class RandomRotation(Transform):
    """Rotate by an angle drawn from ``degrees`` (a single number d means (-d, d)).

    As in torchvision: ``degrees`` is required, ``interpolation`` defaults to
    "nearest" and ``p`` to 1.0. ``border_mode`` "constant" (default) or
    "reflect101"; ``fill`` one 8-bit value (default 0) or three.
    """

    name: ClassVar[str] = "RandomRotation"
    degrees: SymmetricRangeArg
    interpolation: Interpolation = "nearest"
    border_mode: BorderMode = "constant"
    fill: FillArg = 0
    p: float = 1.0


@_frozen
class Perspective(Transform):
    """Move the four corners inward by random fractions of the image side.

    ``scale``: range of the corner displacement as a fraction of the side, in
    [0, 0.5); default (0.05, 0.1) as in albumentations. ``interpolation``
    "bilinear" (default) or "nearest"; ``border_mode`` "constant" (default) or
    "reflect101"; ``fill`` default 0. ``p`` default 0.5.
    """

    name: ClassVar[str] = "Perspective"
    scale: RangeArg = (0.05, 0.1)
    interpolation: Interpolation = "bilinear"
    border_mode: BorderMode = "constant"
    fill: FillArg = 0
    p: float = 0.5


@_frozen
class GridDistortion(Transform):
    """Stretch and squeeze the image along a ``num_steps`` x ``num_steps`` grid.

    ``distort_limit``: range of the relative change of each grid cell, within
    (-1, 1) (a single number d means (-d, d)). Defaults num_steps 5,
    distort_limit (-0.3, 0.3), ``p`` 0.5, as in albumentations.
    ``interpolation`` "bilinear" (default) or "nearest"; ``border_mode``
    "constant" (default) or "reflect101"; ``fill`` default 0.
    """

    name: ClassVar[str] = "GridDistortion"
    num_steps: int = 5
    distort_limit: SymmetricRangeArg = (-0.3, 0.3)
    interpolation: Interpolation = "bilinear"
    border_mode: BorderMode = "constant"
    fill: FillArg = 0
    p: float = 0.5


# --- filters and noise -------------------------------------------------------


@_frozen
class GaussianBlur(Transform):
    """Blur with a ``kernel_size`` x ``kernel_size`` Gaussian (odd, positive).

    ``sigma``: range of the standard deviation in pixels, positive; a single
    number is a fixed sigma (its kernel is built once). As in torchvision:
    ``kernel_size`` is required, ``sigma`` defaults to (0.1, 2.0) and ``p`` to
    1.0.
    """

    name: ClassVar[str] = "GaussianBlur"
    kernel_size: int
    sigma: RangeArg = (0.1, 2.0)
    p: float = 1.0


@_frozen
class Sharpen(Transform):
    """Sharpen with a cross-shaped 3 x 3 kernel, blended with the original.

    ``alpha``: range of the blend weight in [0, 1] (0 keeps the image);
    ``lightness``: range of the kernel strength, non-negative. Defaults alpha
    (0.2, 0.5), lightness (0.5, 1.0), ``p`` 0.5, as in albumentations.
    """

    name: ClassVar[str] = "Sharpen"
    alpha: RangeArg = (0.2, 0.5)
    lightness: RangeArg = (0.5, 1.0)
    p: float = 0.5


@_frozen
class GaussianNoise(Transform):
    """Add Gaussian noise, in 8-bit sample levels (a std of 10 means ten gray levels).

    ``mean`` and ``std``: ranges (a single number is a fixed value); ``std``
    non-negative. Defaults mean 0 and std 25.5, which is torchvision v2's
    sigma 0.1 of the full range; ``p`` default 1.0 as in torchvision.
    ``per_channel`` (default True) draws independent noise for each channel
    of an RGB pixel; False adds the same value to its three channels.
    """

    name: ClassVar[str] = "GaussianNoise"
    mean: RangeArg = (0.0, 0.0)
    std: RangeArg = (25.5, 25.5)
    per_channel: bool = True
    p: float = 1.0


# --- normalization -----------------------------------------------------------


@_frozen
class Normalize(Transform):
    """``(x / max_pixel_value - mean) / std`` per channel, giving float32 samples.

    Must be the last step. ``mean`` and ``std``: one value for all channels or
    three (R, G, B); defaults are the ImageNet statistics (0.485, 0.456,
    0.406) and (0.229, 0.224, 0.225), as in the peers, which requires RGB
    images. ``max_pixel_value`` default 255.0. ``p`` default 1.0.
    """

    name: ClassVar[str] = "Normalize"
    mean: ValuesArg = (0.485, 0.456, 0.406)
    std: ValuesArg = (0.229, 0.224, 0.225)
    max_pixel_value: float = 255.0
    p: float = 1.0


TRANSFORMS: dict[str, type[Transform]] = {
    cls.name: cls for cls in (
        Resize, LongestMaxSize, RandomCrop, RandomResizedCrop, HorizontalFlip, VerticalFlip, CenterCrop,
        PadIfNeeded, CoarseDropout, ColorJitter, Affine, RandomRotation, GaussianNoise, Sharpen, Perspective,
        GridDistortion, GaussianBlur, Grayscale, Invert, Solarize, Posterize, Normalize)
}
"""Every typed transform by its registered name, in the module's registration order."""


def wire_keys(cls: type[Transform]) -> tuple[str, ...]:
    """The dictionary keys of a transform besides "type", in the order the module reads them."""
    keys = tuple(f.name for f in dataclasses.fields(cls) if f.name != "p")  # type: ignore[arg-type]
    if cls is CoarseDropout:
        keys = ("num_holes_range", "hole_height_unit", "hole_height_range", "hole_width_unit",
                "hole_width_range", "fill")
    return keys + ("p",)


# Keys the module does not require: absent, it uses these values.
_MODULE_DEFAULTS = {"p": 1.0, "max_pixel_value": 255.0}
_MODULE_HORIZONTAL_FLIP_P = 0.5


def from_dict(wire: Mapping[str, Any], where: str = "") -> Transform:
    """The typed transform for one transform dictionary, read as the module reads it.

    Every key the module requires must be present ("missing transform field:
    ..."); a missing "p" takes the module's default (0.5 for HorizontalFlip,
    1.0 otherwise), a missing "max_pixel_value" 255.0. Unknown keys are
    refused (the module would ignore them, hiding a misspelt key); ``where``
    (for example "step 2: ") starts that message.
    """
    if not isinstance(wire, Mapping):
        raise TypeError(NOT_A_DICT.format(type=type(wire).__name__))
    if "type" not in wire:
        raise ValueError(MISSING_FIELD.format(key="type"))
    name = _text(wire["type"], "transform type")
    cls = TRANSFORMS.get(name)
    if cls is None:
        raise ValueError(UNKNOWN_TYPE.format(type=name))
    keys = wire_keys(cls)
    for key in wire:
        if key != "type" and key not in keys:
            raise ValueError(UNKNOWN_KEY.format(where=where, type=name, key=key, keys=", ".join(keys)))
    arguments = {}
    for key in keys:
        if key in wire:
            arguments[key] = wire[key]
        elif key == "p":
            arguments[key] = _MODULE_HORIZONTAL_FLIP_P if cls is HorizontalFlip else _MODULE_DEFAULTS["p"]
        elif key in _MODULE_DEFAULTS:
            arguments[key] = _MODULE_DEFAULTS[key]
        else:
            raise ValueError(MISSING_FIELD.format(key=key))
    return cls(**arguments)


def as_transform(step: Transform | Mapping[str, Any], where: str = "") -> Transform:
    """A typed transform unchanged, or one read from a transform dictionary."""
    return step if isinstance(step, Transform) else from_dict(step, where)


__all__ = ["Transform", "TRANSFORMS", "from_dict", *TRANSFORMS]
