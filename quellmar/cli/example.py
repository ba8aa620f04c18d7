"""``quellmar example``: copy the example basin into a folder to start from."""
from __future__ import annotations

import argparse
import os
from typing import Any, List, TextIO, Tuple

from .. import writers
from .messages import UsageError

EXAMPLE_BASIN = "birkenbach"


def add_parser(sub) -> None:
    ex = sub.add_parser(
        "example", help="copy the example basin into a folder to start from",
        description="Copy the example basin (parameter table, forcing table, a synthetic observed outflow "
                    "at the outlet, a parameter-space table to calibrate, and the scripts that made the "
                    "forcing and the observations) into DIR.",
    )
    ex.add_argument("dir", metavar="DIR", help="destination folder (created when missing)")
    ex.add_argument("--force", action="store_true", help="overwrite files that exist")
    ex.add_argument("--daily", action="store_true",
                    help="copy instead the daily gauge record of a small catchment (gauge.csv, and the script "
                         "that made it), to make a basin of with quellmar init")
    ex.set_defaults(handler=execute)


def example_files(basin: str = EXAMPLE_BASIN) -> List[Tuple[str, bytes]]:
    """The files of a shipped example basin, as (name, content) pairs."""
    from importlib.resources import files

    folder = files("quellmar") / "examples" / basin
    out = []
    for entry in sorted(folder.iterdir(), key=lambda e: e.name):
        if entry.is_file() and not entry.name.startswith((".", "__")):
            out.append((entry.name, entry.read_bytes()))
    return out


def copy_example(dest: Any, force: bool = False, basin: str = EXAMPLE_BASIN) -> List[str]:
    """Copy the example basin into the folder ``dest`` (created when missing).

    Files already there with the example's content are left as they are, so
    copying twice is harmless; a file that differs (an edited copy) is not
    overwritten unless ``force``. Returns the paths of the example's files.
    """
    dest = os.fspath(dest)
    if os.path.exists(dest) and not os.path.isdir(dest):
        raise UsageError(f"{dest!r} exists and is not a folder")
    files = example_files(basin)
    targets = [os.path.join(dest, name) for name, _ in files]

    def differs(target: str, content: bytes) -> bool:
        with open(target, "rb") as fh:
            return fh.read() != content

    clash = [t for (_, c), t in zip(files, targets) if os.path.exists(t) and differs(t, c)]
    if clash and not force:
        raise UsageError(
            f"{clash[0]!r} already exists; choose another folder or add --force to overwrite"
        )
    os.makedirs(dest, exist_ok=True)
    for (name, content), target in zip(files, targets):
        with writers.atomic_output(target, binary=True) as fh:
            fh.write(content)
    return targets


#: The shipped daily gauge record and its catchment's area, km2.
GAUGE_RECORD = "gauge"
GAUGE_AREA_KM2 = 48.5


def execute(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    if args.daily:
        written = copy_example(args.dir, force=args.force, basin=GAUGE_RECORD)
        out.write(
            f"copied the daily gauge record '{GAUGE_RECORD}' to {args.dir}: "
            + ", ".join(os.path.basename(p) for p in written)
            + f"\nmake a basin of it with: quellmar init {os.path.join(args.dir, 'basin')} --gauge "
              f"{os.path.join(args.dir, 'gauge.csv')} --area {GAUGE_AREA_KM2}\n"
        )
        return 0
    written = copy_example(args.dir, force=args.force)
    params = os.path.join(args.dir, "params.csv")
    out.write(
        f"copied the example basin '{EXAMPLE_BASIN}' to {args.dir}: "
        + ", ".join(os.path.basename(p) for p in written)
        + f"\nrun it with: quellmar run {params}\n"
    )
    return 0
