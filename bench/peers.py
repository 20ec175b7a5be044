"""Our speed against the libraries users would otherwise pick, in one run on
the same photographs: every transform against AlbumentationsX and torchvision
v2 (and a NumPy copy of the output bytes for flips, crops and pads), the
training recipe on one and two threads from arrays and from JPEG bytes, and
JPEG and PNG decoding and encoding against Pillow, OpenCV and torchvision.io.

Run through `make bench-peers`, which builds the separate virtualenv
`.venv-bench` with the peers and this project installed. Every library runs
on one thread; the images are decoded once, before timing, into each
library's own layout (HWC NumPy arrays for us, AlbumentationsX and OpenCV,
CHW uint8 tensors for torchvision, PIL images for Pillow). Outputs are forced
contiguous. How rows are timed: bench/peers_timing.py; what each row runs:
bench/peers_cases.py.

Writes a Markdown table of ratios (ours / peer) to standard output, the raw
figures with the machine's description to a JSON file and a bar chart of the
ratios to a PNG file; progress goes to standard error.
"""

import os

# One thread per library, fixed before any of them is imported.
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS",
                  "VECLIB_MAXIMUM_THREADS"):
    os.environ[_variable] = "1"
os.environ["ALBUMENTATIONS_OFFLINE"] = "1"  # no usage reports, no update checks
os.environ["NO_ALBUMENTATIONS_UPDATE"] = "1"

import argparse  # noqa: E402
import datetime  # noqa: E402
import importlib.metadata  # noqa: E402
import io  # noqa: E402
import itertools  # noqa: E402
import pathlib  # noqa: E402
import platform  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
from typing import Any, Callable  # noqa: E402

import numpy as np  # noqa: E402

try:
    import albumentations
    import cv2
    import PIL
    import skimage
    import skimage.data
    import torch
    import torchvision
    import torchvision.io
    from PIL import Image
except ImportError as missing:  # pragma: no cover - a setup problem, not a result
    sys.exit(f"peers.py needs the peer libraries of bench/requirements-peers.txt ({missing}); "
             "run it through `make bench-peers`")

import _tessalumen as tl  # noqa: E402
import peers_cases  # noqa: E402
from peers_report import COPY, OURS, Row, markdown, write_chart, write_json  # noqa: E402
from peers_timing import ERROR, MISSING, OK, Contender, Outcome, measure, warm_up  # noqa: E402

cv2.setNumThreads(1)
cv2.ocl.setUseOpenCL(False)
torch.set_num_threads(1)
torch.set_num_interop_threads(1)

ROOT = pathlib.Path(__file__).resolve().parents[1]
SEED = 2024
SKIMAGE_PHOTOS = ("astronaut", "coffee", "chelsea", "rocket")
MIN_SHARED_PHOTO_SIDE = 256  # the test-data JPEG files large enough to count as photos
JPEG_QUALITY_INPUT = 90  # the encoded inputs of the decode rows and the JPEG recipe rows
JPEG_QUALITY = 95
PNG_LEVEL = 6
DECODE_RGB = getattr(cv2, "IMREAD_COLOR_RGB", cv2.IMREAD_COLOR)

ARRAY_TARGET = [{"role": "image", "carrier": "array", "outputs": [{"type": "return_array"}]}]
ARRAY_TENSOR_TARGET = [{"role": "image", "carrier": "array", "outputs": [{"type": "return_tensor"}]}]
ENCODED_TENSOR_TARGET = [{"role": "image", "carrier": "encoded", "outputs": [{"type": "return_tensor"}]}]


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


# --- images ---------------------------------------------------------------

def shared_jpeg_dir() -> pathlib.Path | None:
    """The project's test photographs (testdata/jpeg in the repository)."""
    candidate = ROOT / "testdata" / "jpeg"
    return candidate if candidate.is_dir() else None


def load_file(path: pathlib.Path) -> np.ndarray | None:
    try:
        with Image.open(path) as image:
            if image.mode not in ("RGB", "YCbCr", "CMYK", "P", "RGBA"):
                return None
            return np.array(image.convert("RGB"), order="C")
    except (OSError, ValueError):
        return None


def default_images() -> list[tuple[str, np.ndarray]]:
    images = [(name, np.array(getattr(skimage.data, name)(), order="C")) for name in SKIMAGE_PHOTOS]
    folder = shared_jpeg_dir()
    if folder is None:
        log("shared test photographs not found; using scikit-image's photographs only")
        return images
    for path in sorted(folder.iterdir()):
        if path.suffix.lower() in (".jpg", ".jpeg") and (array := load_file(path)) is not None:
            if min(array.shape[:2]) >= MIN_SHARED_PHOTO_SIDE:
                images.append((path.name, array))
    return images


def folder_images(folder: pathlib.Path) -> list[tuple[str, np.ndarray]]:
    images = []
    for path in sorted(folder.iterdir()):
        if path.suffix.lower() in (".jpg", ".jpeg", ".png"):
            array = load_file(path)
            if array is None:
                log(f"skipping {path.name}: not a readable colour image")
            else:
                images.append((path.name, array))
    return images


def jpeg_bytes(image: np.ndarray, quality: int) -> bytes:
    out = io.BytesIO()
    Image.fromarray(image).save(out, format="JPEG", quality=quality)
    return out.getvalue()


def png_bytes(image: np.ndarray) -> bytes:
    out = io.BytesIO()
    Image.fromarray(image).save(out, format="PNG", compress_level=PNG_LEVEL)
    return out.getvalue()


def chw_tensor(image: np.ndarray) -> torch.Tensor:
    return torch.from_numpy(image).permute(2, 0, 1).contiguous()


def byte_tensor(data: bytes) -> torch.Tensor:
    return torch.frombuffer(bytearray(data), dtype=torch.uint8)


def hwc_of_chw(out: Any) -> tuple:
    return (out.shape[1], out.shape[2], out.shape[0])


# --- contenders -----------------------------------------------------------

class Unbuilt:
    """Stands in for a pipeline that could not be built: each call raises the
    construction error, which the warm-up reports like any other failure."""

    def __init__(self, error: Exception):
        self.error = error

    def apply_targets(self, *_: Any, **__: Any) -> Any:
        raise self.error


def ours_recipe(targets: list) -> Any:
    try:
        return tl.Pipeline(peers_cases.recipe_ours(), SEED, mode="compiled", targets=targets)
    except Exception as error:  # noqa: BLE001 - reported in the row
        return Unbuilt(error)


def ours_contender(pipelines: list, inputs: list) -> Contender:
    keys = itertools.count()  # an explicit key per call; next() is atomic under the interpreter lock
    return Contender(OURS, lambda i: pipelines[i].apply_targets((inputs[i],), key=next(keys))[0][0])


def built(factory: Callable[[int, int], Any], images: list[np.ndarray]) -> list[Any]:
    return [factory(image.shape[0], image.shape[1]) for image in images]


def shapes_note(outcomes: dict[str, Outcome], names: list[str]) -> str:
    """A note naming the first photo on which the libraries' outputs differ in
    shape or dtype."""
    seen = {name: list(zip(o.shapes, o.dtypes)) for name, o in outcomes.items() if o.status == OK}
    for i, name in enumerate(names):
        outputs = {library: f"{shape} {dtype}" for library, per_photo in seen.items()
                   for shape, dtype in [per_photo[i]]}
        if len(set(outputs.values())) > 1:
            log(f"  output shapes differ on {name}: {outputs}")
            return f"OUTPUT SHAPES DIFFER on {name}: " + ", ".join(f"{k} {v}" for k, v in outputs.items())
    return ""


def transform_row(case: peers_cases.TransformCase, named: list[tuple[str, np.ndarray]],
                  args: argparse.Namespace) -> Row:
    images, names = [image for _, image in named], [name for name, _ in named]
    contenders: list[Contender] = []
    outcomes: dict[str, Outcome] = {}
    try:
        pipelines = [tl.Pipeline(specs, SEED, mode="compiled", targets=ARRAY_TARGET)
                     for specs in built(case.ours, images)]
        contenders.append(ours_contender(pipelines, [image.copy() for image in images]))
    except Exception as error:  # noqa: BLE001 - reported in the row
        outcomes[OURS] = Outcome(ERROR, message=f"{type(error).__name__}: {error}")

    peers = [("AlbumentationsX", case.albumentationsx, [image.copy() for image in images],
              lambda t, x: np.ascontiguousarray(t(image=x)["image"]), lambda out: tuple(out.shape)),
             ("torchvision", case.torchvision, [chw_tensor(image) for image in images],
              lambda t, x: t(x).contiguous(), hwc_of_chw)]
    for name, factory, inputs, apply, shape_of in peers:
        if factory is None:
            outcomes[name] = Outcome(MISSING)
            continue
        try:
            transforms = built(factory, images)
        except Exception as error:  # noqa: BLE001 - reported in the row
            outcomes[name] = Outcome(ERROR, message=f"{type(error).__name__}: {error}")
            continue
        contenders.append(Contender(name, lambda i, t=transforms, x=inputs, f=apply: f(t[i], x[i]), shape_of))

    warmed = {c.name: warm_up(c, len(images)) for c in contenders}
    note = "; ".join(filter(None, [case.note, shapes_note(warmed, names)]))
    if case.copy_baseline:
        reference = next((o.shapes for o in warmed.values() if o.status == OK), None)
        if reference is not None:
            sources = [np.full(shape, 7, np.uint8) for shape in reference]
            contenders.append(Contender(COPY, lambda i: np.copy(sources[i])))
    outcomes.update(measure(contenders, len(images), args.rounds, args.round_seconds, warmed=warmed))
    return Row("transforms", case.name, note, outcomes)


class PerThread:
    """One instance of a peer's pipeline per thread, so that threads never
    share a transform object."""

    def __init__(self, factory: Callable[[], Any]):
        self.factory, self.local = factory, threading.local()

    def get(self) -> Any:
        if not hasattr(self.local, "value"):
            self.local.value = self.factory()
        return self.local.value


RECIPE_INPUTS = {
    "decoded arrays": "ours reads the caller's contiguous array in place and so keeps the interpreter lock "
                      "for the whole call",
    "copied arrays": "ours is given a non-contiguous view, copies it under the interpreter lock and runs "
                     "with the lock released; the peers run exactly as with decoded arrays",
    "JPEG bytes": "q90 4:2:0 files; ours decodes inside the call with the lock released, AlbumentationsX "
                  "takes cv2.imdecode (RGB), torchvision torchvision.io.decode_jpeg",
}


def strided_copy(image: np.ndarray) -> np.ndarray:
    """The same pixels as a non-contiguous view: each row sits in a wider buffer."""
    wide = np.zeros((image.shape[0], image.shape[1] + 1, 3), np.uint8)
    wide[:, : image.shape[1]] = image
    return wide[:, : image.shape[1]]


def recipe_contenders(inputs: str, images: list[np.ndarray]) -> list[Contender]:
    """Ours and the peers on one kind of input; the peers build one pipeline per thread."""
    albx, tv = PerThread(peers_cases.recipe_albumentationsx), PerThread(peers_cases.recipe_torchvision)

    def albx_tensor(image: np.ndarray) -> np.ndarray:
        return np.ascontiguousarray(albx.get()(image=image)["image"].transpose(2, 0, 1))

    if inputs == "JPEG bytes":
        encoded = [jpeg_bytes(image, JPEG_QUALITY_INPUT) for image in images]
        buffers = [np.frombuffer(data, np.uint8) for data in encoded]
        tensors = [byte_tensor(data) for data in encoded]
        pipeline = ours_recipe(ENCODED_TENSOR_TARGET)
        return [
            ours_contender([pipeline] * len(images), encoded),
            Contender("AlbumentationsX", lambda i: albx_tensor(cv2.imdecode(buffers[i], DECODE_RGB))),
            Contender("torchvision", lambda i: tv.get()(torchvision.io.decode_jpeg(tensors[i])).contiguous()),
        ]
    hwc = [image.copy() for image in images]
    chw = [chw_tensor(image) for image in images]
    ours_inputs = [strided_copy(image) for image in images] if inputs == "copied arrays" else hwc
    pipeline = ours_recipe(ARRAY_TENSOR_TARGET)
    return [
        ours_contender([pipeline] * len(images), ours_inputs),
        Contender("AlbumentationsX", lambda i: albx_tensor(hwc[i])),
        Contender("torchvision", lambda i: tv.get()(chw[i]).contiguous()),
    ]


def recipe_rows(named: list[tuple[str, np.ndarray]], args: argparse.Namespace) -> list[Row]:
    images, names = [image for _, image in named], [name for name, _ in named]
    rows = []
    for inputs, note in RECIPE_INPUTS.items():
        for threads in (1, 2):
            name = f"{inputs}, {threads} thread" + ("s" if threads > 1 else "")
            if not selected(args, "recipe", name):
                continue
            log(f"[recipe] {name}")
            contenders = recipe_contenders(inputs, images)
            warmed = {c.name: warm_up(c, len(images)) for c in contenders}
            outcomes = measure(contenders, len(images), args.rounds, args.round_seconds, threads, warmed)
            full_note = "; ".join(filter(None, [note, shapes_note(warmed, names)]))
            rows.append(Row("recipe", name, full_note, outcomes))
    return rows


def codec_rows(named: list[tuple[str, np.ndarray]], args: argparse.Namespace) -> list[Row]:
    images, names = [image for _, image in named], [name for name, _ in named]
    jpeg = [jpeg_bytes(image, JPEG_QUALITY_INPUT) for image in images]
    png = [png_bytes(image) for image in images]
    pil = [Image.fromarray(image) for image in images]
    bgr = [np.ascontiguousarray(image[:, :, ::-1]) for image in images]
    chw = [chw_tensor(image) for image in images]
    hwc = [image.copy() for image in images]

    def pillow_decode(data: bytes) -> Any:
        image = Image.open(io.BytesIO(data))
        image.load()
        return image

    def pillow_encode(image: Any, **options: Any) -> bytes:
        out = io.BytesIO()
        image.save(out, **options)
        return out.getvalue()

    def pillow_contender(call: Callable[[int], Any]) -> Contender:
        return Contender("Pillow", call, lambda image: (image.height, image.width, len(image.getbands())),
                         lambda image: "uint8" if image.mode in ("L", "RGB") else image.mode)

    def encoder(name: str, call: Callable[[int], Any], size: Callable[[Any], int] = len) -> Contender:
        return Contender(name, call, lambda out: (size(out),), lambda out: "encoded")

    decode_note = "Pillow-encoded files ({}); every library decodes to RGB"

    def decoders(files: list[bytes], tv_decode: Callable) -> list[Contender]:
        arrays = [np.frombuffer(data, np.uint8) for data in files]
        tensors = [byte_tensor(data) for data in files]
        return [
            Contender(OURS, lambda i: tl.decode_image(files[i])),
            pillow_contender(lambda i: pillow_decode(files[i])),
            Contender("OpenCV", lambda i: cv2.imdecode(arrays[i], DECODE_RGB)),
            Contender("torchvision.io", lambda i: tv_decode(tensors[i]), hwc_of_chw),
        ]

    cases = {
        "JPEG decode": (decoders(jpeg, torchvision.io.decode_jpeg),
                        decode_note.format(f"quality {JPEG_QUALITY_INPUT}, 4:2:0")),
        "PNG decode": (decoders(png, torchvision.io.decode_png), decode_note.format(f"level {PNG_LEVEL}")),
        "JPEG encode": ([
            encoder(OURS, lambda i: tl.encode_image(hwc[i], "jpeg", quality=JPEG_QUALITY)),
            encoder("Pillow", lambda i: pillow_encode(pil[i], format="JPEG", quality=JPEG_QUALITY)),
            encoder("OpenCV", lambda i: cv2.imencode(".jpg", bgr[i], [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY])[1],
                    lambda out: out.size),
            encoder("torchvision.io", lambda i: torchvision.io.encode_jpeg(chw[i], quality=JPEG_QUALITY),
                    lambda out: out.numel()),
        ], f"quality {JPEG_QUALITY}, 4:2:0, from each library's own layout (OpenCV BGR)"),
        "PNG encode": ([
            encoder(OURS, lambda i: tl.encode_image(hwc[i], "png", compression=PNG_LEVEL)),
            encoder("Pillow", lambda i: pillow_encode(pil[i], format="PNG", compress_level=PNG_LEVEL)),
            encoder("OpenCV", lambda i: cv2.imencode(".png", bgr[i], [cv2.IMWRITE_PNG_COMPRESSION, PNG_LEVEL])[1],
                    lambda out: out.size),
            encoder("torchvision.io", lambda i: torchvision.io.encode_png(chw[i], compression_level=PNG_LEVEL),
                    lambda out: out.numel()),
        ], f"level {PNG_LEVEL}; row filters and deflate strategies differ between libraries"),
    }
    rows = []
    for name, (contenders, note) in cases.items():
        if not selected(args, "codecs", name):
            continue
        log(f"[codecs] {name}")
        warmed = {c.name: warm_up(c, len(images)) for c in contenders}
        if "encode" in name:
            sizes = {c: sum(s[0] for s in o.shapes) for c, o in warmed.items() if o.status == OK}
            if OURS in sizes:
                note += "; output size / ours: " + ", ".join(
                    f"{c} {sizes[c] / sizes[OURS]:.3f}" for c in sizes if c != OURS)
        else:
            note = "; ".join(filter(None, [note, shapes_note(warmed, names)]))
        outcomes = measure(contenders, len(images), args.rounds, args.round_seconds, warmed=warmed)
        rows.append(Row("codecs", name, note, outcomes))
    return rows


# --- the run --------------------------------------------------------------

def selected(args: argparse.Namespace, section: str, name: str) -> bool:
    if not args.only:
        return True
    return any(token.lower() == section or name.lower().startswith(token.lower()) for token in args.only)


def cpu_model() -> str:
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def cpu_flags() -> list[str]:
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                present = set(line.split(":", 1)[1].split())
                return [flag for flag in ("ssse3", "sse4_1", "avx2", "avx512f") if flag in present]
    except OSError:
        pass
    return []


def commit() -> str:
    def git(*arguments: str) -> str:
        return subprocess.run(["git", "-C", str(ROOT), *arguments], capture_output=True, text=True,
                              check=True).stdout.strip()
    try:
        head = git("rev-parse", "--short", "HEAD")
        return head + ("+changes" if git("status", "--porcelain", "--untracked-files=no") else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def codec_libraries() -> dict:
    """The JPEG and PNG libraries behind each codec row."""
    from PIL import features

    def debian(package: str) -> str:
        try:
            return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                                  check=True).stdout
        except (OSError, subprocess.CalledProcessError):
            return "unknown"

    opencv = [line.split(":", 1)[1].strip() for line in cv2.getBuildInformation().splitlines()
              if line.strip().startswith(("JPEG:", "PNG:"))]
    return {
        "ours": f"libjpeg-turbo {debian('libturbojpeg0')}, libspng {debian('libspng0')}, zlib {debian('zlib1g')} "
                "(Debian)",
        "pillow": f"libjpeg-turbo {features.version_feature('libjpeg_turbo')}, zlib {features.version('zlib')}",
        "opencv": ", ".join(opencv),
    }


def machine() -> dict:
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "cpu": cpu_model(),
        "cpu_flags": cpu_flags(),
        "logical_cores": os.cpu_count(),
        "usable_cores": len(os.sched_getaffinity(0)),
        "memory_gib": round(memory, 1),
        "load_average_at_start": [round(x, 2) for x in os.getloadavg()],
        "platform": platform.platform(),
        "python": platform.python_version(),
        "threads": {"torch": torch.get_num_threads(), "opencv": cv2.getNumThreads(),
                    "OMP_NUM_THREADS": os.environ["OMP_NUM_THREADS"]},
        "versions": {
            "tessalumen": f"{importlib.metadata.version('tessalumen')} ({commit()})",
            "albumentationsx": albumentations.__version__,
            "torch": torch.__version__,
            "torchvision": torchvision.__version__,
            "pillow": PIL.__version__,
            "opencv": cv2.__version__,
            "numpy": np.__version__,
            "scikit-image": skimage.__version__,
        },
        "codec_libraries": codec_libraries(),
    }


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    parser.add_argument("--images", type=pathlib.Path, metavar="DIR",
                        help="JPEG and PNG files of this folder instead of the default photographs")
    parser.add_argument("--rounds", type=int, default=9, help="timed rounds per row (median reported)")
    parser.add_argument("--round-seconds", type=float, default=0.15,
                        help="least duration of one round of one library")
    parser.add_argument("--quick", action="store_true",
                        help="smoke mode: two images, 3 short rounds (figures are not meaningful)")
    parser.add_argument("--json", type=pathlib.Path, default=ROOT / "build" / "peers" / "peers.json",
                        help="raw figures and the machine description (default: %(default)s)")
    parser.add_argument("--chart", type=pathlib.Path, default=ROOT / "build" / "peers" / "peers.png",
                        help="bar chart of the ratios (default: %(default)s)")
    parser.add_argument("--only", action="append", default=[], metavar="NAME",
                        help="run only rows whose name starts with NAME, or a whole section "
                             "(transforms, recipe, codecs); may be repeated")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.round_seconds = min(args.rounds, 3), 0.005
    if args.rounds < 1 or args.round_seconds <= 0:
        parser.error("--rounds must be at least 1 and --round-seconds positive")
    return args


def main() -> None:
    args = parse_arguments()
    named = folder_images(args.images) if args.images else default_images()
    if args.quick:
        named = named[:2]
    if not named:
        sys.exit("no images to run on")
    images = [image for _, image in named]
    info = machine()
    log(f"{len(images)} images: " + ", ".join(f"{name} {a.shape[1]}x{a.shape[0]}" for name, a in named))

    rows: list[Row] = []
    for case in peers_cases.transform_cases():
        if selected(args, "transforms", case.name):
            log(f"[transforms] {case.name}")
            rows.append(transform_row(case, named, args))
    rows += recipe_rows(named, args)
    rows += codec_rows(named, args)
    info["load_average_at_end"] = [round(x, 2) for x in os.getloadavg()]

    settings = {"rounds": args.rounds, "round_seconds": args.round_seconds, "quick": args.quick, "seed": SEED,
                "images": [{"name": name, "height": a.shape[0], "width": a.shape[1]} for name, a in named]}
    write_json(args.json, info, settings, rows)
    if rows:
        title = (f"tessalumen {info['versions']['tessalumen']} on {info['cpu']}, {len(images)} photos, "
                 f"median of {args.rounds} rounds")
        write_chart(args.chart, rows, title)
    versions = ", ".join(f"{k} {v}" for k, v in info["versions"].items())
    print(f"Machine: {info['cpu']}, {info['usable_cores']} cores, Python {info['python']}; {versions}.\n")
    print(f"Images: {', '.join(f'{n} ({a.shape[1]}x{a.shape[0]})' for n, a in named)}; "
          f"median of {args.rounds} rounds.\n")
    print(markdown(rows))
    log(f"raw figures: {args.json}; chart: {args.chart}")


if __name__ == "__main__":
    main()
