"""The channel types and the record fields are one table each, in C++.

The engine routes by its code table and keeps its field table; the loader
(dataio) and quellmar.fast list the same facts for their messages and
checks. These tests hold them against the engine's tables, so that a channel
type or a field added in one place and forgotten in another fails here.
"""
import os
import sys

import pytest

from quellmar import _engine, dataio, fast

sys.path.insert(0, os.path.dirname(__file__))
from basins import every_type_basin  # noqa: E402

CODES, OTHER, METHODS, EVERY_TYPE = _engine._routing_table()
LABEL = {name: label for name, label, _reads in METHODS}
READS = {name: frozenset(reads) for name, _label, reads in METHODS}
FIELDS = _engine._record_fields()


def fields(rec, *uses, number=None):
    return {name for name, r, use, num in FIELDS
            if r == rec and use in uses and (number is None or num == number)}


def test_loader_lists_the_codes_of_the_engine_in_its_order():
    assert [code for code, *_ in dataio.CHANNEL_TYPES] == [code for code, _method in CODES]
    assert set(dataio.TYPE_NEEDS) == set(dataio.TYPE_READS) == {code for code, _method in CODES}
    assert dataio.DEFAULT_CHAN_TYPE not in dataio.TYPE_NEEDS
    assert fast.routing_method(dataio.DEFAULT_CHAN_TYPE) == OTHER


def test_loader_labels_are_the_engine_labels():
    method_of = dict(CODES)
    for code, label, _needs, _reads in dataio.CHANNEL_TYPES:
        assert label == LABEL[method_of[code]], code
    assert dataio.LINEAR_RESERVOIR[0] == LABEL[OTHER]


def test_fields_read_by_each_method_agree():
    numbers = fields("chan", "float", "code", "truth", number=True)
    for method, reads in READS.items():
        assert reads <= numbers, method
        codes = [code for code, m in CODES if m == method]
        loader = (frozenset().union(*(dataio.TYPE_READS[c] for c in codes)) if codes
                  else dataio.LINEAR_RESERVOIR_READS)
        # The loader also names fields only tested for truth (no override sets them).
        assert loader & numbers == reads, method
        assert {name for name, _meaning in (dataio.TYPE_NEEDS[codes[0]][1] if codes
                                            else dataio.LINEAR_RESERVOIR[1])} <= reads, method
    assert fast.CHAN_FIELDS_READ == READS
    assert fast.CHAN_FIELDS_EVERY_TYPE == frozenset(EVERY_TYPE)
    assert set(EVERY_TYPE) <= dataio.CHAN_COMMON


def test_the_water_budget_closes_on_every_routing_method():
    # The budget knows no routing method: the engine gives what each channel holds. A basin of
    # every method closes to rounding on each reach.
    from quellmar.analysis import budget

    args = every_type_basin(60)
    args[1]["I"]["chan_type"] = 77  # a code no type has, as a number: a linear reservoir
    forcing = dict(args[3])
    rain = forcing.pop("precip")
    b = budget.budget(fast.prepare(args[0], args[1], args[2], rain, **forcing))
    assert sorted({row["method"] for row in b.reaches}) == sorted(READS)
    for row in b.reaches:
        turnover = sum(abs(v) for k, v in row.items() if k not in ("reach", "method"))
        assert abs(row["residual"]) <= 1e-12 * turnover, row


def test_loader_field_types_match_the_record_fields():
    assert dataio.HRU_FLOAT_FIELDS == fields("hru", "float")
    # upst_inflow1/2 are read as floats and only tested for truth by the routing.
    assert dataio.CHAN_FLOAT_FIELDS == fields("chan", "float") | fields("chan", "truth", number=False) - {"upstream"}
    assert dataio.INT_FIELDS - {"hru_id"} == fields("hru", "code") | fields("chan", "code")
    assert dataio.BOOL_FIELDS == fields("hru", "truth")
    assert dataio.HRU_RESERVED == fields("hru", "profile")
    # Every field the engine takes as a number is a column of its section.
    assert fields("hru", "float", "code", "truth", number=True) <= dataio.HRU_FIELDS
    assert fields("chan", "float", "code", "truth", number=True) <= dataio.CHAN_FIELDS


class EqualTo:
    """A code equal to every number of `codes` (and to nothing else)."""

    def __init__(self, *codes):
        self.codes = codes

    def __eq__(self, other):
        return other in self.codes

    __hash__ = None


@pytest.mark.parametrize("code, method", [
    (101, "muskingum-cunge"), (101.0, "muskingum-cunge"), (1, "kinematic storage"), (True, "kinematic storage"),
    (3, "kinematic storage"), (102, "kinematic storage"), (4, "kinematic wave"), (5, "lag"),
    (51, "lag with base flow"), (12, "observed release"), (9, "linear reservoir"), (0, "linear reservoir"),
    ("101", "linear reservoir"), (None, "linear reservoir"),
    # The codes are tested in the table's order: the first equal one wins.
    (EqualTo(12, 4), "kinematic wave"), (EqualTo(102, 3), "kinematic storage"), (EqualTo(51, 5), "lag"),
])
def test_routing_method_tests_the_codes_by_equality_in_order(code, method):
    assert fast.routing_method(code) == method

