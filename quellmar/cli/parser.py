"""The command line of ``quellmar``: one subcommand per module."""
from __future__ import annotations

import argparse

from .. import __version__
from . import calibrate, ensemble, example, init, run, sensitivity

#: The subcommands, in the order of the help.
COMMANDS = (run, calibrate, ensemble, sensitivity, example, init)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quellmar",
        description="Hourly rainfall-runoff and channel-routing model of a river basin.",
    )
    parser.add_argument("--version", action="version", version=f"quellmar {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    for command in COMMANDS:
        command.add_parser(sub)
    return parser
