"""Sources and destinations that are not plain files, through both readers
(read_image and pipeline path targets) and both writers (write_image and
pipeline write outputs).

Each call runs in a forked child with an alarm, so a call that blocks fails
its test instead of stopping the suite, and a child can drop privileges or
lower a resource limit without touching the test process."""

import fcntl
import os
import pickle
import pwd
import resource
import signal
import socket
import stat
import time
import types

import numpy as np
import pytest

import _tessalumen as tl

IMAGE = np.random.default_rng(3).integers(0, 256, (16, 16, 3), dtype=np.uint8)  # about 800 bytes as PNG
OLD = b"old content"


def write_image(path):
    tl.write_image(path, IMAGE, "png")


def write_output(path):
    # The array is C-contiguous, so this call keeps the interpreter lock throughout.
    binding = types.SimpleNamespace(_source=IMAGE, _write_bindings=(types.SimpleNamespace(_destination=path),))
    WRITE_PIPELINE.apply_targets((binding,))


WRITE_PIPELINE = tl.Pipeline([], 0, "reference", [{"role": "image", "carrier": "array",
                                                   "outputs": [{"type": "write", "format": "png"}]}])
WRITERS = {"write_image": write_image, "write output": write_output}


def in_child(directory, call, prepare=lambda: None, seconds=10):
    """Runs call() in a forked child whose working directory is `directory`,
    after prepare(); returns None or (exception type name, message), and the
    seconds the call took."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        status = 1
        try:
            os.close(read_end)
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(seconds)
            os.chdir(directory)
            prepare()
            start = time.monotonic()
            try:
                call()
                outcome = None
            except Exception as error:
                outcome = (type(error).__name__, str(error))
            os.write(write_end, pickle.dumps((outcome, time.monotonic() - start)))
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        report = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 and report, f"child ended with status {status}"
    return pickle.loads(report)


def nobody():
    try:
        entry = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user 'nobody' to drop privileges to")
    return entry.pw_uid, entry.pw_gid


def as_nobody_when_root():
    """Drops to 'nobody' in the child when running as root, so that file
    permissions apply; other users are subject to them already."""
    if os.geteuid() != 0:
        return lambda: None
    uid, gid = nobody()

    def drop():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return drop


def old_file(mode, owner=None):
    def make(directory, name):
        (directory / name).write_bytes(OLD)
        os.chmod(directory / name, mode)
        if owner:
            os.chown(directory / name, *owner())
    return make


def symlink_to(target, make_target=None):
    def make(directory, name):
        if make_target:
            make_target(directory, target)
        os.symlink(target, directory / name)
    return make


def fifo(directory, name):
    os.mkfifo(directory / name)


def device(directory, name):
    # A copy of the null device where nodes can be made; otherwise a link to
    # the real one, which a faulty writer would replace instead of the device.
    try:
        os.mknod(directory / name, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        os.symlink("/dev/null", directory / name)


def unix_socket(directory, name):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(directory / name))
    server.close()  # the socket file stays


def written(mode=None, owner=None):
    def check(directory, name):
        assert np.array_equal(tl.read_image(directory / name), IMAGE)
        info = os.stat(directory / name)
        if mode is not None:
            assert stat.S_IMODE(info.st_mode) == mode
        if owner is not None:
            assert (info.st_uid, info.st_gid) == owner()
    return check


def unchanged(kind):
    def check(directory, name):
        info = os.lstat(directory / name)
        assert kind(info.st_mode)
        if stat.S_ISREG(info.st_mode):
            assert (directory / name).read_bytes() == OLD
    return check


def still_a_device(directory, name):
    assert stat.S_ISCHR(os.stat(directory / name).st_mode)


def owner_when_root():
    return nobody() if os.geteuid() == 0 else (os.getuid(), os.getgid())


def refused(text):
    return ("OSError", "failed to write destination '{name}': " + text)


NOT_REGULAR = refused("not a regular file")

DESTINATIONS = {
    # case: (make the fixture or None, outcome of write_image / of a write output, check afterwards)
    "new file": (None, None, written(0o666 & ~0o022)),
    "regular file": (old_file(0o644), None, written(0o644)),
    "private file keeps 0600": (old_file(0o600), None, written(0o600)),
    "another user's file keeps its owner": (old_file(0o664, owner_when_root), None, written(0o664, owner_when_root)),
    "symlink to a file": (symlink_to("real.png", old_file(0o640)), None, written(0o640)),
    "dangling symlink": (symlink_to("missing.png"), refused("dangling symbolic link"), unchanged(stat.S_ISLNK)),
    "symlink loop": (symlink_to("loop.png"), refused("Too many levels of symbolic links (os error 40)"),
                     unchanged(stat.S_ISLNK)),
    "fifo": (fifo, NOT_REGULAR, unchanged(stat.S_ISFIFO)),
    "device node": (device, NOT_REGULAR, still_a_device),
    "socket": (unix_socket, NOT_REGULAR, unchanged(stat.S_ISSOCK)),
    "directory": (lambda d, n: os.mkdir(d / n),
                  {"write_image": refused("Is a directory (os error 21)"),
                   "write output": ("ValueError", "target 0 destination '{name}' is a directory")},
                  unchanged(stat.S_ISDIR)),
    "longest name": (None, None, written()),
    "longest name of invalid UTF-8": (None, None, written()),
}
NAMES = {"symlink loop": "loop.png", "longest name": "n" * 251 + ".png",
         "longest name of invalid UTF-8": os.fsdecode(b"\xff" * 251 + b".png")}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("case", DESTINATIONS)
def test_destinations(tmp_path, writer, case):
    make, outcome, check = DESTINATIONS[case]
    name = NAMES.get(case, "out.png")
    if make:
        make(tmp_path, name)
    before = set(os.listdir(tmp_path))
    result, _ = in_child(tmp_path, lambda: WRITERS[writer](name), prepare=lambda: os.umask(0o022))
    if isinstance(outcome, dict):
        outcome = outcome[writer]
    display = os.fsencode(name).decode("utf-8", "replace")
    assert result == (None if outcome is None else (outcome[0], outcome[1].format(name=display)))
    check(tmp_path, name)
    assert set(os.listdir(tmp_path)) == before | {name}  # no temporary file left


# A destination spelled as a directory is refused as a rename to it would be,
# whether or not a file of that name exists, and nothing is written.
DIRECTORY_SPELLINGS = {
    ("out.png/", False): "Not a directory (os error 20)",
    ("out.png/", True): "Not a directory (os error 20)",
    ("out.png/.", False): "No such file or directory (os error 2)",
    ("out.png/.", True): "Not a directory (os error 20)",
}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("destination, exists", DIRECTORY_SPELLINGS)
def test_destination_spelled_as_a_directory_is_refused(tmp_path, writer, destination, exists):
    if exists:
        old_file(0o644)(tmp_path, "out.png")
    before = set(os.listdir(tmp_path))
    result, _ = in_child(tmp_path, lambda: WRITERS[writer](destination))
    kind, text = refused(DIRECTORY_SPELLINGS[destination, exists])
    assert result == (kind, text.format(name=destination))
    if exists:
        unchanged(stat.S_ISREG)(tmp_path, "out.png")
    assert set(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("writer", WRITERS)
def test_read_only_file_is_refused_though_its_directory_is_writable(tmp_path, writer):
    os.chmod(tmp_path, 0o777)  # the directory would allow a replacement
    old_file(0o444, owner_when_root)(tmp_path, "ro.png")
    result, _ = in_child(tmp_path, lambda: WRITERS[writer]("ro.png"), prepare=as_nobody_when_root())
    assert result == ("OSError", "failed to write destination 'ro.png': Permission denied (os error 13)")
    unchanged(stat.S_ISREG)(tmp_path, "ro.png")
    assert os.listdir(tmp_path) == ["ro.png"]


@pytest.mark.parametrize("writer", WRITERS)
def test_a_read_lease_on_the_destination_does_not_refuse_the_write(tmp_path, writer):
    old_file(0o644)(tmp_path, "out.png")
    holder = os.open(tmp_path / "out.png", os.O_RDONLY)
    previous = signal.signal(signal.SIGIO, signal.SIG_IGN)  # the lease-break notice
    try:
        try:
            fcntl.fcntl(holder, fcntl.F_SETLEASE, fcntl.F_RDLCK)
        except OSError as error:
            pytest.skip(f"no leases here: {error}")
        result, _ = in_child(tmp_path, lambda: WRITERS[writer]("out.png"))
    finally:
        os.close(holder)
        signal.signal(signal.SIGIO, previous)
    assert result is None
    written(0o644)(tmp_path, "out.png")


@pytest.mark.parametrize("writer", WRITERS)
def test_file_size_limit_leaves_the_old_file_whole(tmp_path, writer):
    old_file(0o644)(tmp_path, "out.png")

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # fail the write with EFBIG instead of ending the process
        resource.setrlimit(resource.RLIMIT_FSIZE, (200, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

    result, _ = in_child(tmp_path, lambda: WRITERS[writer]("out.png"), prepare=limit)
    assert result == ("OSError", "failed to write destination 'out.png': File too large (os error 27)")
    unchanged(stat.S_ISREG)(tmp_path, "out.png")
    assert os.listdir(tmp_path) == ["out.png"]


def read_image(path):
    tl.read_image(path)


def read_target(path):
    # The second target borrows a C-contiguous array: the call keeps the
    # interpreter lock while it reads the first target's file.
    READ_PIPELINE.apply_targets((path, IMAGE))


RETURN_ARRAY = [{"type": "return_array"}]
READ_PIPELINE = tl.Pipeline([], 0, "reference", [{"role": "image", "carrier": "path", "outputs": RETURN_ARRAY},
                                                 {"role": "image", "carrier": "array", "outputs": RETURN_ARRAY}])
READERS = {"read_image": (read_image, ""), "path target": (read_target, "target 0: ")}

SOURCES = {
    # case: (make the fixture, or the path to read; the error after "failed to read source '{path}': ")
    "fifo": (fifo, "not a regular file"),
    "endless device": ("/dev/zero", "not a regular file"),
    "empty device": ("/dev/null", "not a regular file"),
    "socket": (unix_socket, "not a regular file"),
    "directory": (lambda d, n: os.mkdir(d / n), "Is a directory (os error 21)"),
    "symlink to a fifo": (symlink_to("pipe", fifo), "not a regular file"),
}


def cap_memory():
    """A reader that reads a device without end fails within 1 GiB instead of
    taking the machine's memory."""
    used = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("case", SOURCES)
def test_sources_that_are_not_regular_files_fail_at_once(tmp_path, reader, case):
    make, error = SOURCES[case]
    path = make if isinstance(make, str) else "in.png"
    if not isinstance(make, str):
        make(tmp_path, path)
    call, prefix = READERS[reader]
    result, seconds = in_child(tmp_path, lambda: call(path), prepare=cap_memory)
    assert result == ("OSError", f"{prefix}failed to read source '{path}': {error}")
    assert seconds < 1
