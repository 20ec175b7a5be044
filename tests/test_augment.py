"""tessalumen augment: folders in, reproducible copies out, on threads or Ray; failures, resuming, interruption."""

import io
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import tessalumen as tl
from tessalumen import demo
from tessalumen import transforms as T
from tessalumen.__main__ import main
from tessalumen.augment import derive_key
from tessalumen.augment.progress import Progress

REPO = pathlib.Path(__file__).resolve().parent.parent
COPIES = 3
STEPS = [T.PadIfNeeded(min_height=48, min_width=48, position="random"), T.RandomCrop(height=32, width=32),
         T.HorizontalFlip(), T.ColorJitter(brightness=0.3, contrast=0.3, saturation=0.3, hue=0.05),
         T.GaussianBlur(kernel_size=3, sigma=(0.3, 1.0), p=0.5), T.GaussianNoise(std=(2, 6), p=0.5)]
# Images (relative to SRC) and whether each has a mask; "sub/b.jpg" and "sub/b.png" share a stem.
IMAGES = {"a.jpg": True, "sub/b.png": True, "sub/b.jpg": True, "sub/deep/c.jpeg": True, "sub/deep/no-mask.png": False}
CORRUPT = "sub/deep/corrupt.jpg"


def write_folder(root, images=IMAGES, size=(40, 50), seed=0):
    rng = np.random.default_rng(seed)
    for relative, has_mask in images.items():
        path = root / "src" / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        tl.write_image(path, rng.integers(0, 256, (*size, 3), dtype=np.uint8), path.suffix[1:].replace("jpg", "jpeg"))
        if has_mask:
            mask = (root / "masks" / relative).with_suffix(".png")
            mask.parent.mkdir(parents=True, exist_ok=True)
            tl.write_image(mask, rng.integers(0, 5, size, dtype=np.uint8), "png")
    return root / "src", root / "masks"


def tree(folder):
    """Every file under a folder by relative path, with its bytes."""
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def temporaries(folder):
    return [p for p in folder.rglob(".*") if ".tessalumen-" in p.name]


def augment(capsys, *arguments):
    code = main(["augment", *map(str, arguments)])
    return code, capsys.readouterr().err


def run_cli(*arguments, **kwargs):
    return subprocess.Popen([sys.executable, "-m", "tessalumen", "augment", *map(str, arguments)], cwd=REPO,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    """The generated folders (with a corrupt file) and their pipeline file."""
    root = tmp_path_factory.mktemp("job")
    src, masks = write_folder(root)
    (src / CORRUPT).write_bytes(b"\xff\xd8\xff\xe0 the rest of this JPEG is missing")
    (masks / CORRUPT).with_suffix(".png").write_bytes((masks / "a.png").read_bytes())
    tl.Pipeline(STEPS, seed=11).save(root / "pipeline.json")
    return root, src, masks, root / "pipeline.json"


@pytest.fixture(scope="module")
def reference(job, tmp_path_factory):
    """The job run once on one thread: (output tree, standard error)."""
    root, src, masks, pipeline = job
    dst = tmp_path_factory.mktemp("reference")
    process = run_cli(src, dst, "--pipeline", pipeline, "--masks", masks, "--copies", COPIES, "--workers", 1)
    _, err = process.communicate(timeout=120)
    assert process.returncode == 1, err
    return tree(dst), err


def test_outputs_mirror_the_tree_and_the_manifest_says_how_each_was_made(job, reference):
    root, src, masks, _ = job
    outputs, err = reference
    records = [json.loads(line) for line in outputs["manifest.jsonl"].decode().splitlines()]
    good = [s for s in IMAGES if IMAGES[s]]
    assert [(r["source"], r["copy"]) for r in records] == [(s, c) for s in sorted(good) for c in range(COPIES)]
    assert {r["outputs"]["image"] for r in records if r["source"].startswith("sub/b.")} == {
        f"images/sub/b_{suffix}-{c:02d}.{suffix}" for suffix in ("jpg", "png") for c in range(COPIES)}
    listed = {"manifest.jsonl"}
    for record in records:
        assert record["key"] == derive_key(record["source"], record["copy"])
        assert record["mask"] == str(pathlib.PurePosixPath(record["source"]).with_suffix(".png"))
        for role, relative in record["outputs"].items():
            assert len(outputs[relative]) == record["sizes"][role]
            listed.add(relative)
        image = tl.decode_image(outputs[record["outputs"]["image"]])
        assert image.shape == (record["height"], record["width"], 3) == (32, 32, 3)
    assert set(outputs) == listed
    # A PNG output is the pipeline's own result for the recorded key.
    record = next(r for r in records if r["source"] == "sub/b.png")
    again = tl.Pipeline(STEPS, seed=11, targets=[tl.image_target(source="path", outputs=["png"]),
                                                 tl.mask_target(source="path", outputs=["png"])])
    out = again(src / record["source"], masks / record["mask"], key=record["key"])
    assert (out["image"], out["mask"]) == (outputs[record["outputs"]["image"]], outputs[record["outputs"]["mask"]])
    # Failures name the file and the reason; the other files were made all the same.
    assert f"{src / CORRUPT}: target 0 (\"image\"): " in err
    assert f"{src / 'sub/deep/no-mask.png'}: no mask: expected no-mask.png in" in err
    assert "6 files, 18 copies planned; 12 written" in err and "2 files failed" in err


def test_threads_give_the_same_bytes_and_manifest_on_any_worker_count(job, reference, tmp_path, capsys):
    root, src, masks, pipeline = job
    code, err = augment(capsys, src, tmp_path, "--pipeline", pipeline, "--masks", masks, "--copies", COPIES,
                        "--workers", 2)
    assert code == 1 and tree(tmp_path) == reference[0]


@pytest.mark.ray
def test_ray_gives_the_same_bytes_and_manifest(job, reference, tmp_path):
    pytest.importorskip("ray.data")
    root, src, masks, pipeline = job
    process = run_cli(src, tmp_path, "--pipeline", pipeline, "--masks", masks, "--copies", COPIES,
                      "--workers", 2, "--engine", "ray")
    _, err = process.communicate(timeout=300)
    assert process.returncode == 1, err
    assert f"{src / CORRUPT}: target 0 (\"image\"): " in err
    assert tree(tmp_path) == reference[0]
    assert not temporaries(tmp_path)


def test_a_rerun_skips_what_is_done_and_redoes_what_changed(tmp_path, capsys):
    src, _ = write_folder(tmp_path, {"x.png": False, "y/z.jpg": False})
    dst = src / "augmented"  # inside SRC: never taken for sources
    tl.Pipeline(STEPS, seed=3).save(tmp_path / "pipeline.yaml")
    arguments = [src, dst, "--pipeline", tmp_path / "pipeline.yaml", "--copies", 2, "--format", "png"]
    assert augment(capsys, *arguments)[0] == 0
    first = tree(dst)
    assert sorted(first) == ["manifest.jsonl", "x-00.png", "x-01.png", "y/z-00.png", "y/z-01.png"]

    code, err = augment(capsys, *arguments)
    assert code == 0 and "0 written" in err and "4 already done" in err and tree(dst) == first

    (dst / "x-01.png").write_bytes(first["x-01.png"][:20])  # a damaged output
    (dst / "y/z-00.png").unlink()
    finished = subprocess.Popen(["true"])
    finished.wait()
    dead = dst / f"y/.z-00.png.tessalumen-{finished.pid}-0"
    dead.write_bytes(b"left by a killed writer")
    alive = dst / f"y/.z-01.png.tessalumen-{os.getpid()}-0"  # a writer still at work
    alive.write_bytes(b"")
    code, err = augment(capsys, *arguments)
    assert code == 0 and "2 written" in err and "2 already done" in err
    assert not dead.exists() and alive.exists()
    alive.unlink()
    assert tree(dst) == first

    tl.write_image(src / "x.png", np.zeros((30, 30, 3), np.uint8), "png")  # a source replaced
    code, err = augment(capsys, *arguments)
    assert code == 0 and "2 written" in err and tree(dst)["y/z-00.png"] == first["y/z-00.png"]
    first = tree(dst)

    code, err = augment(capsys, *arguments, "--seed", 4)  # another pipeline: everything again
    assert code == 0 and "4 written" in err
    changed = tree(dst)
    assert changed.keys() == first.keys() and all(changed[k] != first[k] for k in first)


@pytest.fixture(scope="module")
def slow_job(tmp_path_factory):
    """A job that runs for a few seconds, and its output made in one go: (arguments without DST, output)."""
    root = tmp_path_factory.mktemp("slow")
    src, masks = write_folder(root, {f"f{i}.jpg": True for i in range(6)}, size=(480, 640))
    tl.Pipeline([T.GaussianBlur(kernel_size=15, sigma=(2.0, 3.0)), T.HorizontalFlip()],
                seed=5).save(root / "pipeline.json")
    arguments = [src, "--pipeline", root / "pipeline.json", "--masks", masks, "--copies", 4, "--workers", 2]
    assert run_cli(arguments[0], root / "whole", *arguments[1:]).wait(timeout=300) == 0
    return arguments, tree(root / "whole")


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGKILL], ids=["ctrl-c", "killed"])
def test_an_interrupted_run_leaves_no_partial_file_and_resumes_to_the_same_result(slow_job, tmp_path, stop):
    arguments, whole = slow_job
    process = run_cli(arguments[0], tmp_path, *arguments[1:])
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        manifest = tmp_path / "manifest.jsonl"
        if manifest.exists() and manifest.read_text().count("\n") >= 3:
            break
        time.sleep(0.01)
    process.send_signal(stop)
    _, err = process.communicate(timeout=120)
    assert process.returncode == (130 if stop == signal.SIGINT else -signal.SIGKILL), err
    if stop == signal.SIGINT:
        assert not temporaries(tmp_path) and "interrupted" in err
    # Outputs are complete or absent; a killed writer may leave its temporary sibling, which a rerun removes.
    part = {k: v for k, v in tree(tmp_path).items() if ".tessalumen-" not in k and k != "manifest.jsonl"}
    assert 0 < len(part) < len(whole) - 1, "the run was not stopped midway"
    for relative, data in part.items():
        assert data == whole[relative], relative

    resumed = run_cli(arguments[0], tmp_path, *arguments[1:])
    _, err = resumed.communicate(timeout=300)
    assert resumed.returncode == 0, err
    assert tree(tmp_path) == whole and not temporaries(tmp_path)


@pytest.mark.parametrize("arguments, message", [
    (["--format", "png", "--quality", "80"], "--quality applies to JPEG outputs"),
    (["--quality", "0"], "must be in 1 to 100"),
    (["--copies", "0"], "must be at least 1"),
    (["--address", "auto"], "--address needs --engine ray"),
    (["--seed", str(2**64)], "must be in 0 to 2**64-1"),
])
def test_bad_arguments_exit_with_status_2(job, tmp_path, capsys, arguments, message):
    root, src, _, pipeline = job
    with pytest.raises(SystemExit) as stopped:
        main(["augment", str(src), str(tmp_path / "out"), "--pipeline", str(pipeline), *arguments])
    assert stopped.value.code == 2 and message in capsys.readouterr().err


def test_the_output_folder_cannot_be_the_source_folder(job, capsys):
    root, src, masks, pipeline = job
    code, err = augment(capsys, src, src, "--pipeline", pipeline)
    assert code == 2 and "DST must differ from SRC" in err


@pytest.mark.parametrize("steps, message", [
    ([T.Normalize()], "encoded pipeline output requires an always-HWC RGB uint8 result"),
    (None, "No such file or directory"),
])
def test_a_pipeline_that_cannot_write_files_is_refused_before_any_work(job, tmp_path, capsys, steps, message):
    root, src, _, _ = job
    path = tmp_path / "pipeline.json"
    if steps is not None:
        tl.Pipeline(steps, seed=0).save(path)
    code, err = augment(capsys, src, tmp_path / "out", "--pipeline", path)
    assert code == 2 and message in err and not (tmp_path / "out").exists()


def test_help_documents_every_option_and_exits_0():
    top = subprocess.run([sys.executable, "-m", "tessalumen", "--help"], cwd=REPO, capture_output=True, text=True)
    assert top.returncode == 0 and "augment" in top.stdout and "demo" in top.stdout
    result = subprocess.run([sys.executable, "-m", "tessalumen", "augment", "--help"], cwd=REPO,
                            capture_output=True, text=True)
    assert result.returncode == 0
    for option in ["--pipeline", "--masks", "--copies", "--seed", "--workers", "--format", "--quality", "--engine",
                   "--address", "--quiet", "manifest.jsonl", "exit status"]:
        assert option in result.stdout


def test_the_demo_contact_sheet_stays_bounded_for_many_sources(tmp_path, capsys):
    folder = tmp_path / "photos"
    folder.mkdir()
    rng = np.random.default_rng(1)
    for i in range(6):
        tl.write_image(folder / f"p{i}.png", rng.integers(0, 256, (330 + i, 400, 3), dtype=np.uint8), "png")
    demo.run(folder, tmp_path / "out", calls=2)
    sheet = tl.read_image(tmp_path / "out" / "contact-sheet.png")
    rows, columns = 4 * demo.SHEET_SOURCES, 1 + demo.AUGMENTATIONS // 2
    assert sheet.shape[0] <= rows * (demo.SHEET_CELL + 4) + 4 and sheet.shape[1] <= columns * (demo.SHEET_CELL + 4) + 4
    assert "the sheet shows the first 4 of 6 sources" in capsys.readouterr().out


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("tqdm_installed", [True, False])
def test_progress_shows_rate_on_a_terminal_only_and_does_without_tqdm(monkeypatch, tqdm_installed):
    if tqdm_installed:
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm raises ImportError
    for stream, shown in [(Terminal(), True), (io.StringIO(), False)]:
        bar = Progress(4, enabled=True, stream=stream)
        bar.update(1)
        bar.write("failed: x.jpg: broken")
        bar.update(3)
        bar.close()
        text = stream.getvalue()
        assert "failed: x.jpg: broken\n" in text
        assert ("4/4" in text and "/s" in text) == shown  # the count and the rate
