"""Tessalumen: fast, reproducible image-augmentation pipelines for images and masks.

The engine is the native extension ``_tessalumen`` (the low-level surface:
transform dictionaries, target declarations, ``apply_targets``). This package
is the front most code wants::

    import tessalumen as tl
    from tessalumen.transforms import RandomCrop, HorizontalFlip

    pipeline = tl.Pipeline([RandomCrop(height=224, width=224), HorizontalFlip()],
                           seed=42, targets="image+mask")
    out = pipeline(image, mask)          # {"image": ..., "mask": ...}

``tessalumen.transforms`` holds one typed class per transform,
``tessalumen.torch`` a PyTorch Dataset wrapper (when torch is installed).
"""

from _tessalumen import decode_image, encode_image, read_image, write_image

from . import transforms
from .bindings import Binding, Destination
from .pipeline import MODES, ImplicitKeyWarning, Pipeline
from .serialization import FORMAT_VERSION
from .targets import DEFAULT_MAX_PIXELS, image_target, mask_target


def load(path) -> Pipeline:
    """Read a pipeline saved with ``Pipeline.save`` (.json, .yaml or .yml)."""
    return Pipeline.load(path)


__all__ = [
    "DEFAULT_MAX_PIXELS", "FORMAT_VERSION", "MODES", "Binding", "Destination", "ImplicitKeyWarning", "Pipeline",
    "decode_image", "encode_image", "image_target", "load", "mask_target", "read_image", "transforms",
    "write_image",
]
