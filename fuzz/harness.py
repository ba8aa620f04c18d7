"""What the fuzz targets share: write the fuzzed bytes to a file, read it, judge the outcome.

A loader may refuse its input only with a TableError (or FileNotFoundError),
and may warn only with a TableWarning; any other exception or warning is a
finding: libFuzzer stops, saves the input (crash-...) and exits non-zero.

Each target runs as ``python fuzz/fuzz_NAME.py [libFuzzer options] [corpus folders]``;
``fuzz/run.sh`` runs them all for a fixed time.
"""
import os
import sys
import tempfile
import warnings

import atheris

with atheris.instrument_imports():
    from quellmar import dataio

#: Separates the parameter table from the forcing table in an input of the basin target.
SEPARATOR = b"\n=====\n"

_folder = tempfile.mkdtemp(prefix="quellmar-fuzz-")
PARAMS = os.path.join(_folder, "params.csv")
FORCING = os.path.join(_folder, "data-test.csv")
_SEED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "forcing", "small.csv")
with open(_SEED, "rb") as fh:
    SEED_FORCING = fh.read()


def write(path, data):
    with open(path, "wb") as fh:
        fh.write(data)


def judged(load):
    """Run a load: a TableError or FileNotFoundError is an answer; anything else propagates."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an unexpected warning is a finding too
        warnings.simplefilter("ignore", dataio.TableWarning)
        try:
            load()
        except (dataio.TableError, FileNotFoundError):
            pass


def params_input(data):
    write(PARAMS, data)
    judged(lambda: dataio.load_params(PARAMS))


def forcing_input(data):
    write(FORCING, data)
    judged(lambda: dataio.load_precip(FORCING))


def basin_input(data):
    """Both tables from one input: the parameter table, SEPARATOR, the forcing table."""
    params, sep, forcing = data.partition(SEPARATOR)
    write(PARAMS, params)
    write(FORCING, forcing if sep else SEED_FORCING)
    judged(lambda: dataio.load_basin(PARAMS, FORCING))


def main(one_input):
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()
