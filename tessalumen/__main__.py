"""Command line: ``tessalumen COMMAND [arguments]`` or ``python -m tessalumen COMMAND [arguments]``.

Each command lives in its own module with a ``main(argv) -> int``; adding a
command is one entry in ``COMMANDS``.
"""

from __future__ import annotations

import importlib
import sys

# command: (module, one-line description)
COMMANDS = {
    "augment": ("tessalumen.augment", "augment a folder of images (and masks) into N copies each, reproducibly"),
    "demo": ("tessalumen.demo", "augment a synthetic scene (or a folder of JPEG/PNG files) and show the results"),
}


def usage() -> str:
    lines = ["usage: tessalumen COMMAND [arguments]  (or python -m tessalumen COMMAND [arguments])", "",
             "commands:"]
    lines += [f"  {name:<10} {description}" for name, (_, description) in COMMANDS.items()]
    lines += ["", "options:", "  -h, --help  show this message and exit", "",
              "'tessalumen COMMAND --help' describes a command's arguments."]
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] in (["-h"], ["--help"]):
        print(usage())
        return 0
    if not argv or argv[0] not in COMMANDS:
        print(usage(), file=sys.stderr)
        return 2
    module, _ = COMMANDS[argv[0]]
    return importlib.import_module(module).main(argv[1:])


if __name__ == "__main__":
    sys.exit(main())
