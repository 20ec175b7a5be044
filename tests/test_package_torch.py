"""tessalumen.torch: the same batches with any number and kind of DataLoader workers."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import tessalumen as tl  # noqa: E402
from tessalumen.torch import AugmentedDataset, sample_key  # noqa: E402
from tessalumen.transforms import HorizontalFlip, Normalize, PadIfNeeded, RandomCrop, VerticalFlip  # noqa: E402

SIZE = 8
ORDER = [5, 2, 7, 0, 3, 6, 1, 4]  # a fixed shuffle: keys follow the sample, not its position


class Scenes:
    """Eight (image, mask, label) items."""

    def __init__(self):
        rng = np.random.default_rng(3)
        self.images = rng.integers(0, 256, (SIZE, 20, 24, 3), dtype=np.uint8)
        self.masks = rng.integers(0, 4, (SIZE, 20, 24), dtype=np.uint8)

    def __len__(self):
        return SIZE

    def __getitem__(self, index):
        return self.images[index], self.masks[index], index


def augmented():
    pipeline = tl.Pipeline([PadIfNeeded(min_height=24, min_width=24, position="random"), RandomCrop(height=16, width=16),
                            HorizontalFlip(), VerticalFlip(), Normalize()], seed=11, targets="image+mask", tensor=True)
    return AugmentedDataset(Scenes(), pipeline)


def epochs(num_workers, context=None, persistent=False, count=2):
    dataset = augmented()
    loader = torch.utils.data.DataLoader(
        dataset, batch_size=3, sampler=ORDER, num_workers=num_workers,
        multiprocessing_context=context, persistent_workers=persistent)
    result = []
    for epoch in range(count):
        dataset.set_epoch(epoch)
        result.append([(images.numpy().tobytes(), masks.numpy().tobytes(), labels.tolist())
                       for images, masks, labels in loader])
    return result


def test_batches_do_not_depend_on_workers_and_epochs_differ():
    expected = epochs(0)
    by_label = [{label: image for batch in epoch for label, image in zip(batch[2], batch[0])} for epoch in expected]
    assert sum(by_label[0][k] != by_label[1][k] for k in range(SIZE)) >= SIZE - 1  # new augmentations each epoch
    for workers, context, persistent in [(1, "fork", False), (2, "fork", True), (2, "spawn", True),
                                         (1, "spawn", False)]:
        assert epochs(workers, context, persistent) == expected, (workers, context, persistent)


def test_items_reproduce_outside_the_loader():
    dataset = augmented()
    dataset.set_epoch(3)
    image, mask, label = dataset[5]
    assert label == 5 and image.shape == (3, 16, 16) and image.dtype == torch.float32
    again = dataset.pipeline(dataset.dataset.images[5], dataset.dataset.masks[5], key=sample_key(3, 5))
    assert torch.equal(again["image"], image) and np.array_equal(again["mask"], mask)
    assert sample_key(3, 5) == 3 * 2**32 + 5


def test_item_forms():
    images = [np.full((4, 4, 3), i, np.uint8) for i in range(2)]
    single = AugmentedDataset(images, tl.Pipeline([HorizontalFlip()]))
    assert isinstance(single[1], np.ndarray) and single[1].shape == (4, 4, 3)
    dicts = AugmentedDataset([{"image": images[0], "mask": images[0][..., 0], "id": "a"}],
                             tl.Pipeline([HorizontalFlip()], targets="image+mask"))
    assert sorted(dicts[0]) == ["id", "image", "mask"] and dicts[0]["id"] == "a"
    with pytest.raises(ValueError, match="epoch must be in 0"):
        single.set_epoch(-1)
    with pytest.raises(ValueError, match="index must be in 0"):
        sample_key(0, 2**32)
