"""The augmentation job on Ray Data, for when one machine is not enough (``pip install tessalumen[ray]``).

``tessalumen augment ... --engine ray [--address ADDR]`` runs this module's
``run_job``: the planned source files become a dataset (one row per file),
``map_batches`` hands them to ``AugmentBatch`` workers (a callable class that
builds the job's pipelines once per worker), and each worker reads its files,
writes the outputs through the module's atomic ``write`` outputs and returns
their manifest records, which the driver gathers into the manifest. Files are
read by the workers (as by the module in the embedded engine) rather than
shipped through the object store, so the data moved between processes is the
plan and the records only. Keys come from
the plan (relative path and copy index), so the outputs are byte-identical to
those of the thread-pool engine for the same pipeline and seed.

Without an address a local Ray instance is started (one CPU per worker, a
small object store, no dashboard) and stopped at the end. With an address,
every node needs tessalumen installed, and SRC, MASKDIR and DST must be paths
that every node can read and write (a shared file system).
"""

from __future__ import annotations

import dataclasses
import json
import logging
import os
import pathlib
import sys
import time
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from .augment.command import RAY_MISSING, Options, available_cores
from .augment.job import Augmenter, FileResult, Recipe, remove_stale_temporaries
from .augment.plan import Copy, SourceFile

LOCAL_OBJECT_STORE_BYTES = 100 * 1024 * 1024  # only the plan and the records pass through it
STOPPING_WORKERS_SECONDS = 10.0


class AugmentBatch:
    """The Ray Data callable: one ``Augmenter`` per worker, built when the worker starts.

    A batch holds rows {"item": the JSON of a planned ``SourceFile``}; the
    worker reads the source (and mask) files itself, like a thread of the
    embedded engine, and returns one JSON text per row: the ``FileResult``
    (the manifest records written and the failure, if any).
    """

    def __init__(self, recipe: Recipe, src: str, dst: str, masks: str | None) -> None:
        self._augment = Augmenter(recipe, pathlib.Path(src), pathlib.Path(dst),
                                  pathlib.Path(masks) if masks is not None else None)

    def __call__(self, batch: Mapping[str, Any]) -> dict[str, list[str]]:
        return {"result": [json.dumps(dataclasses.asdict(self._augment(_item(text)))) for text in batch["item"]]}


def run_job(recipe: Recipe, options: Options, items: list[SourceFile], on_result: Callable[[FileResult], None],
            on_interrupt: Callable[[int], None]) -> bool:
    """Augment ``items`` on Ray; ``on_result`` runs on the driver for each file. True when interrupted."""
    try:
        import ray
        import ray.data
    except ImportError as error:
        raise ImportError(RAY_MISSING) from error
    if not items:
        return False
    started_here = not ray.is_initialized()
    workers = options.workers
    if started_here:
        if options.address is None:
            workers = workers or available_cores()
        _start(ray, options.address, workers)
    workers = workers or max(1, int(ray.cluster_resources().get("CPU", 1)))
    try:
        context = ray.data.DataContext.get_current()
        context.enable_progress_bars = False
        logging.getLogger("ray.data").setLevel(logging.ERROR)
        work = ray.data.from_items([{"item": json.dumps(dataclasses.asdict(item))} for item in items],
                                   override_num_blocks=min(len(items), 4 * workers))
        augmented = work.map_batches(
            AugmentBatch, batch_size=1, num_cpus=1, compute=ray.data.ActorPoolStrategy(size=workers),
            fn_constructor_kwargs={"recipe": recipe, "src": os.path.abspath(options.src),
                                   "dst": os.path.abspath(options.dst),
                                   "masks": os.path.abspath(options.masks) if options.masks else None})
        for row in augmented.iter_rows():
            on_result(FileResult(**json.loads(row["result"])))
        return False
    except KeyboardInterrupt:
        on_interrupt(0)
        return True
    finally:
        if started_here:
            ray.shutdown()
            _remove_temporaries_of_stopped_workers(options.dst, items)


def _item(text: str) -> SourceFile:
    fields = json.loads(text)
    return SourceFile(fields["source"], fields["mask"], tuple(Copy(**c) for c in fields["copies"]), fields["problem"])


def _start(ray: Any, address: str | None, workers: int) -> None:
    quiet = {"logging_level": logging.ERROR, "log_to_driver": False, "configure_logging": True}
    if address is not None:
        ray.init(address=address, **quiet)
        return
    # Local workers import this package and the native module from where this process found them.
    here = [str(pathlib.Path(__file__).resolve().parent.parent)]
    native = sys.modules.get("_tessalumen")
    if native is not None and getattr(native, "__file__", None):
        here.append(str(pathlib.Path(native.__file__).resolve().parent))
    paths = here + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    ray.init(num_cpus=workers, object_store_memory=LOCAL_OBJECT_STORE_BYTES, include_dashboard=False,
             runtime_env={"env_vars": {"PYTHONPATH": os.pathsep.join(dict.fromkeys(paths))}}, **quiet)


def _remove_temporaries_of_stopped_workers(dst: pathlib.Path, items: Iterable[SourceFile]) -> None:
    """Workers stopped mid-write (an interrupted run) leave temporary siblings; remove them once they exit."""
    folders = sorted({str(pathlib.PurePosixPath(p).parent) for item in items for c in item.copies
                      for p in (c.image, c.mask) if p is not None})
    deadline = time.monotonic() + STOPPING_WORKERS_SECONDS
    while True:
        remove_stale_temporaries(dst, folders)
        left = [name for f in folders if (dst / f).is_dir() for name in os.listdir(dst / f)
                if ".tessalumen-" in name and name.startswith(".")]
        if not left or time.monotonic() > deadline:
            return
        time.sleep(0.2)

