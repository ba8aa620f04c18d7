"""The command's messages: the one-line error a failure ends with, where a
failed run stopped, and warnings as ``quellmar: warning:`` lines."""
from __future__ import annotations

import argparse
import contextlib
import os
import sys
import warnings
from typing import Callable, Optional, TextIO

from .. import dataio, writers


class UsageError(Exception):
    """A problem with the command line or its files that ends the command with status 1."""


def one_line(text: object) -> str:
    return " ".join(str(text).split())


def where_it_stopped(exc: BaseException, steps: Optional[int]) -> str:
    """`` at reach R3 (Linden), step 12 of 744 (2024-05-01 11:00)`` from the
    context a failed run attaches to its exception; empty without one."""
    ctx = getattr(exc, "quellmar_context", None)
    if not isinstance(ctx, dict) or not isinstance(ctx.get("step"), int):
        return ""
    text = " at"
    reach = ctx.get("reach")
    if reach is not None:
        text += f" reach {reach}"
        name = ctx.get("name")
        if isinstance(name, str) and name:
            text += f" ({name})"
        text += ","
    text += f" step {ctx['step'] + 1}"
    if steps:
        text += f" of {steps}"
    if ctx.get("time") is not None:
        text += f" ({writers.time_text(ctx['time'])})"
    return text


def model_error(exc: BaseException, steps: Optional[int] = None) -> str:
    """A one-line text for an error raised by the model while it ran: where
    it stopped (reach, step and time), then the error as raised."""
    if isinstance(exc, KeyError) and len(exc.args) == 1 and isinstance(exc.args[0], str):
        key = exc.args[0]
        text = key if any(ch.isspace() for ch in key) else f"missing field {key!r}"
    else:
        text = str(exc) or type(exc).__name__
    return f"the run stopped{where_it_stopped(exc, steps)}: {type(exc).__name__}: {text}"


def warn(err: TextIO, text: str) -> None:
    err.write(f"quellmar: warning: {text}\n")


@contextlib.contextmanager
def warnings_as_lines(err: TextIO):
    """Warnings raised in the block (the tables', a sampler's) written to
    ``err`` as one ``quellmar: warning:`` line each, once per text."""
    with warnings.catch_warnings(record=True) as caught:  # the filters in force decide what is shown
        try:
            yield
        finally:
            seen = set()
            for w in caught:
                text = one_line(w.message)
                if text not in seen:
                    seen.add(text)
                    warn(err, text)


@contextlib.contextmanager
def run_warnings(err: TextIO):
    """The warnings of the model run in the block: that of an infiltration
    layer found full as a ``quellmar: warning:`` line on ``err``, once per
    text, when the block ends; any other warning shown as Python shows it."""
    from ..core import LayerFullWarning

    with warnings.catch_warnings(record=True) as caught:  # the filters in force decide what is shown
        try:
            yield
        finally:
            seen = set()
            for w in caught:
                if not issubclass(w.category, LayerFullWarning):
                    warnings.showwarning(w.message, w.category, w.filename, w.lineno)
                    continue
                text = one_line(w.message)
                if text not in seen:
                    seen.add(text)
                    warn(err, text)


@contextlib.contextmanager
def workflow_errors():
    """A workflow's ValueError in the block as the command's error: a table's
    error as it is (it names its file, line and column), any other as a
    UsageError with the workflow's text (a bad argument of it named as the
    option of the same name)."""
    from ..workflows.common import ArgumentError

    try:
        yield
    except dataio.TableError:
        raise
    except ArgumentError as exc:  # named as the command's option, not the workflow's parameter
        raise UsageError(exc.option_text()) from exc
    except ValueError as exc:
        raise UsageError(str(exc)) from exc


def call(handler: Callable[[argparse.Namespace, TextIO, TextIO], int], args: argparse.Namespace,
         out: TextIO, err: TextIO) -> int:
    """Run a command's handler; a failure becomes exit status 1 and one line
    on ``err`` (an interruption status 130, SIGTERM while the outputs were
    written 143)."""
    try:
        return handler(args, out, err)
    except BrokenPipeError:
        # The reader of standard output went away (as with `| head`): stop quietly.
        with contextlib.suppress(OSError, ValueError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 1
    except (UsageError, dataio.TableError, writers.OutputError) as exc:
        err.write(f"quellmar: error: {one_line(exc)}\n")
        return 1
    except OSError as exc:
        text = f"{exc.strerror}: {exc.filename}" if exc.strerror and exc.filename else str(exc)
        err.write(f"quellmar: error: {one_line(text)}\n")
        return 1
    except KeyboardInterrupt:
        err.write("\nquellmar: interrupted\n")
        return 130
    except writers.Terminated as exc:  # SIGTERM while writing: the temporary files are gone
        err.write("\nquellmar: terminated\n")
        return exc.code
    except Exception as exc:  # noqa: BLE001 - a fault of quellmar itself
        if getattr(args, "debug", False):
            raise
        err.write(f"quellmar: internal error: {type(exc).__name__}: {one_line(exc)} "
                  f"(run again with --debug to see where)\n")
        return 1
