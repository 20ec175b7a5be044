# Type stub for the native module _tessalumen: the low-level surface under the
# tessalumen package. Parameter names and defaults follow the module's text
# signatures; "max_pixels=..." stands for the 100,000,000-pixel default.

import os
from typing import Any, Literal, final

import numpy as np
import numpy.typing as npt

_Path = str | os.PathLike[str]
_Encoded = bytes | bytearray | memoryview
_Mode = Literal["reference", "compiled", "staged-fresh", "staged-reuse"]
_DecodeMode = Literal["unchanged", "gray", "rgb", "rgba"]
_Format = Literal["jpeg", "png"]
# One output of a call: an array (image, mask or tensor layout), encoded bytes,
# or None for a written file.
_Output = npt.NDArray[Any] | bytes | None

@final
class Pipeline:
    def __new__(
        cls,
        specs: list[dict[str, Any]],
        seed: int,
        mode: _Mode | str = "reference",
        targets: list[dict[str, Any]] | None = None,
    ) -> Pipeline: ...
    def apply_targets(self, bindings: tuple[Any, ...], key: int | None = None) -> tuple[tuple[_Output, ...], ...]: ...
    def explain(self) -> dict[str, Any]: ...
    @staticmethod
    def _restore(
        specs: list[dict[str, Any]], seed: int, mode: _Mode | str, targets: list[dict[str, Any]], next_key: int
    ) -> Pipeline: ...
    def _snapshot_next_key(self) -> int: ...

def registered_transform_names() -> list[str]: ...
def boundary(value: Any) -> Any: ...
def read_image(
    path: _Path, mode: _DecodeMode | str = "rgb", max_pixels: int | None = ..., max_encoded_bytes: int | None = None
) -> npt.NDArray[np.uint8 | np.uint16]: ...
def decode_image(
    data: _Encoded, mode: _DecodeMode | str = "rgb", max_pixels: int | None = ..., max_encoded_bytes: int | None = None
) -> npt.NDArray[np.uint8 | np.uint16]: ...
def encode_image(
    image: npt.NDArray[np.uint8 | np.uint16], format: _Format | str, quality: int | None = None,
    compression: int | None = None,
) -> bytes: ...
def write_image(
    path: _Path, image: npt.NDArray[np.uint8 | np.uint16], format: _Format | str, quality: int | None = None,
    compression: int | None = None,
) -> None: ...
