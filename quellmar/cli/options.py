"""Options that several commands share, and what they mean: the parameter
table, the forcing table and the evapotranspiration method, output paths."""
from __future__ import annotations

import argparse
import os
import warnings
from typing import Any, Optional

from .. import dataio
from .messages import UsageError

#: The output path that means standard output.
STDOUT = "-"
PLOT_INSTALL_HINT = 'pip install ".[plot]"'
PET_METHODS = dataio.PET_METHODS
#: The evapotranspiration method of a parameter table without ``pet_method``.
DEFAULT_PET = "epan"


def add_params(p: argparse.ArgumentParser) -> None:
    p.add_argument("params", metavar="PARAMS", help="parameter table (CSV)")


def add_forcing_options(p: argparse.ArgumentParser) -> None:
    """--data and --pet: the forcing table and how evapotranspiration is drawn from it."""
    p.add_argument("--data", metavar="FILE",
                   help=f"forcing table (default: {dataio.DEFAULT_DATA_NAME} beside PARAMS)")
    p.add_argument("--pet", choices=list(PET_METHODS), default=None,
                   help=f"potential evapotranspiration method (default: the parameter table's pet_method, "
                        f"else {DEFAULT_PET})")


def add_debug(p: argparse.ArgumentParser) -> None:
    p.add_argument("--debug", action="store_true",
                   help="show the Python traceback of a failure instead of one line")


def _global_record(params_path: Any) -> dict:
    """The [global] record of the parameter table, or an empty one when the
    table cannot be read: the command's own reading of it then reports why,
    at the point where it always has."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", dataio.TableWarning)
            return dataio.load_params(params_path)[0]
    except (ValueError, OSError):  # a TableError among them
        return {}


def pet_method(args: argparse.Namespace, g: Optional[dict] = None) -> str:
    """The potential-evapotranspiration method of a command: --pet when it is
    given, else the parameter table's [global] ``pet_method``, else epan.
    ``g`` is the table's global record where the command has read it; without
    it the table is read for it."""
    if g is None:
        g = _global_record(args.params)
    table = dataio.table_pet_method(g) if isinstance(g, dict) else None
    method = args.pet or table or DEFAULT_PET
    if g and method != table:
        # The loader has checked the table's own method; one chosen here is checked against the
        # monthly tables now, before a run would stop at its first step for want of them.
        dataio.check_pet_method(g, method, args.params, given_as="--pet")
    return method


def check_folder(path: Optional[str], what: str) -> None:
    """An output path must be in a folder that exists, and not be a folder."""
    if path is None or path == STDOUT:
        return
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError(f"the folder for {what} {path!r} does not exist: {folder}")
    if os.path.isdir(path):
        raise UsageError(f"{what} {path!r} is a folder")
