"""Reproducible augmentation inside a PyTorch ``DataLoader``.

``AugmentedDataset`` wraps a map-style dataset and a ``tessalumen.Pipeline``
and calls the pipeline with a key derived from (epoch, sample index). Every
sample therefore gets the same augmentation whichever worker loads it, with
0, 1 or many workers, fork or spawn, persistent or not; and each epoch draws
new augmentations once ``set_epoch`` is called::

    dataset = AugmentedDataset(base, pipeline)
    loader = DataLoader(dataset, batch_size=32, shuffle=True, num_workers=4,
                        persistent_workers=True)
    for epoch in range(epochs):
        dataset.set_epoch(epoch)     # before iterating, as with DistributedSampler
        for batch in loader:
            ...

The epoch is kept in shared memory, so workers that outlive an epoch
(``persistent_workers=True``) see the new value too.

Importing this module requires PyTorch (``pip install tessalumen[torch]``).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

try:
    import torch
    from torch.utils.data import Dataset
except ImportError as error:  # pragma: no cover - exercised only without torch
    raise ImportError("tessalumen.torch needs PyTorch: pip install tessalumen[torch]") from error

from .pipeline import Pipeline

INDEX_BITS = 32
LIMIT = 1 << INDEX_BITS
OUT_OF_RANGE = "{name} must be in 0 ... 2**32 - 1, got {value}"


def sample_key(epoch: int, index: int) -> int:
    """The call key of sample ``index`` in ``epoch``: ``epoch * 2**32 + index``.

    Use it to reproduce one augmented sample outside the loader:
    ``pipeline(image, key=sample_key(epoch, index))``.
    """
    for name, value in (("epoch", epoch), ("index", index)):
        if not 0 <= value < LIMIT:
            raise ValueError(OUT_OF_RANGE.format(name=name, value=value))
    return (epoch << INDEX_BITS) | index


class AugmentedDataset(Dataset):
    """A dataset whose items pass through a pipeline with key ``sample_key(epoch, index)``.

    What an item of ``dataset`` may be, and what comes out:

    - a dict: the entries named like the pipeline's targets are its inputs,
      the others pass through; the result is the dict with the pipeline's
      outputs in place of its inputs;
    - a tuple or list: the first items (one per target, in target order) are
      the inputs and the rest pass through, as in ``(image, mask, label)``;
      the result is a tuple of the outputs followed by the rest;
    - anything else: the single input of a one-target pipeline; the result
      is the output itself when there is one, else the dict of outputs.

    Arrays are returned as NumPy arrays (the default collate function makes
    tensors of them) or, with ``Pipeline(..., tensor=True)``, as tensors.
    """

    def __init__(self, dataset: Any, pipeline: Pipeline, *, epoch: int = 0) -> None:
        sample_key(epoch, 0)
        self.dataset = dataset
        self.pipeline = pipeline
        self._epoch = torch.tensor(epoch, dtype=torch.int64).share_memory_()

    @property
    def epoch(self) -> int:
        return int(self._epoch)

    def set_epoch(self, epoch: int) -> None:
        """Select the epoch whose keys the next items use; call it before iterating a loader."""
        sample_key(epoch, 0)
        self._epoch.fill_(epoch)

    def __len__(self) -> int:
        return len(self.dataset)

    def __getitem__(self, index: int) -> Any:
        key = sample_key(int(self._epoch), int(index))
        item = self.dataset[index]
        names = self.pipeline.target_names
        if isinstance(item, Mapping):
            inputs = {name: item[name] for name in names}
            result = {k: v for k, v in item.items() if k not in inputs}
            result.update(self.pipeline(key=key, **inputs))
            return result
        if isinstance(item, (tuple, list)):
            outputs = self.pipeline(*item[:len(names)], key=key)
            return (*outputs.values(), *item[len(names):])
        outputs = self.pipeline(item, key=key)
        return next(iter(outputs.values())) if len(outputs) == 1 else outputs
