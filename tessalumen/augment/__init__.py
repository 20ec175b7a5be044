"""Offline augmentation of folders: ``tessalumen augment SRC DST --pipeline FILE``.

- ``plan``: finding sources and masks, call keys (``derive_key``) and output paths;
- ``job``: the work of one source file, shared by every engine;
- ``manifest``: the JSON-lines record of what was written, and resuming;
- ``threads``: the embedded thread-pool engine (``tessalumen.ray`` is the Ray Data one);
- ``command``: the command line.
"""

from .command import Options, Summary, main, run
from .job import Augmenter, Recipe
from .plan import derive_key

__all__ = ["Augmenter", "Options", "Recipe", "Summary", "derive_key", "main", "run"]
