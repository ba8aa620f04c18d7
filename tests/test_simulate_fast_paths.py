"""The shortcuts of simulate (text of names kept between steps, reach ids
compared by identity, upstream sums on a fixed buffer, report pieces that
fail) against the plain-Python driver, in the cases where the shortcut must
give way to the general path."""
import contextlib
import copy
import io
import warnings

import pytest

from quellmar import core
import python_driver
from basins import G, chan, hours, hru, storm
from test_simulate import assert_tree_same


class FormatCounter(str):
    """A name whose text changes at every format(): it cannot be kept."""

    calls = 0

    def __format__(self, format_spec):
        type(self).calls += 1
        return f"{str(self)}#{type(self).calls}"


class FormatFails(str):
    """A name that formats for the header and two balance summaries, then fails."""

    def __new__(cls, text):
        obj = super().__new__(cls, text)
        obj.left = 3
        return obj

    def __format__(self, format_spec):
        if self.left == 0:
            raise RuntimeError("no text for " + str(self))
        self.left -= 1
        return str(self)


class NeverEqual(str):
    """A reach id that is not equal even to itself (dict lookups still find it)."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return True


class EditingWriter(io.StringIO):
    """A sys.stdout that edits the caller's records after every balance line."""

    def __init__(self, edit):
        super().__init__()
        self.edit, self.lines = edit, 0

    def write(self, s):
        n = super().write(s)
        text = self.getvalue()
        if text.endswith("\n") and "平衡" in text.rstrip("\n").rsplit("\n", 1)[-1]:
            self.lines += 1
            self.edit(self.lines)
        return n


def outcome(fn, args, kwargs, out):
    with warnings.catch_warnings(), contextlib.redirect_stdout(out):
        warnings.simplefilter("ignore")
        try:
            return ("ok", fn(*args, **kwargs))
        except Exception as exc:  # noqa: BLE001 - the exception is the outcome
            return ("raise", type(exc), str(exc))


def by_position(tree):
    """Dicts turned into lists of their values, for keys that equal nothing."""
    if isinstance(tree, dict):
        return [by_position(v) for v in tree.values()]
    if isinstance(tree, (list, tuple)):
        return type(tree)(by_position(v) for v in tree)
    return tree


def compare(make, writer=None, keys_equal=True, after=lambda args: None):
    """Runs core.simulate and the Python driver on two fresh cases from `make`.

    `make()` gives (args, kwargs); `writer(args)` gives the stdout of a run,
    bound to that run's own records. Without `keys_equal` the results are
    compared by position; `after(args)` prepares a run's records for the
    comparison."""
    results = []
    for fn in (core.simulate, python_driver.simulate):
        FormatCounter.calls = 0
        args, kwargs = make()
        out = writer(args) if writer else io.StringIO()
        results.append((outcome(fn, args, kwargs, out), out.getvalue(), args))
        after(args)
    (got, got_text, got_args), (exp, exp_text, exp_args) = results
    assert got_text == exp_text
    assert got[0] == exp[0], (got, exp)
    shape = (lambda t: t) if keys_equal else by_position
    if got[0] == "ok":
        assert_tree_same(shape(got[1]), shape(exp[1]))
    else:
        assert got == exp
    assert_tree_same(shape(got_args[1]), shape(exp_args[1]), "chan_db")
    return got, got_text


def chain(n_reaches=3, steps=6):
    c = {}
    for k in range(n_reaches):
        ups = [f"R{k - 1}"] if k else []
        c[f"R{k}"] = chan(f"r{k}", hru(k + 1, "g1", 5.0 + k), upstream=ups, res_k=3.0 + k)
    order = list(c)
    return [copy.deepcopy(G), c, order, {"g1": storm(steps, 2, 12.0)}], {"timestamps": hours(steps)}


def rename(args):
    """Between steps: every reach gets a new name object, then a name whose text cannot be kept."""
    c = args[1]

    def edit(step):
        for k, rec in enumerate(c.values()):
            rec["name"] = FormatCounter(f"n{k}") if step % 2 else f"n{k}_{step}"
            rec["hru"]["hru_area"] = rec["hru"]["hru_area"] + 1.0
    return EditingWriter(edit)


def test_records_edited_by_the_report_writer():
    got, text = compare(chain, rename)
    assert got[0] == "ok"
    # The names of the summary follow the records from the next step on.
    lines = text.splitlines()[4:-1]
    assert "r0=" in lines[0] and "n0_2=" in lines[2] and "n0#" in lines[1]


@pytest.mark.parametrize("make_id", [lambda: float("nan"), lambda: NeverEqual("R")], ids=["nan", "never_equal"])
def test_reach_ids_unequal_to_themselves(make_id):
    # Neither the label nor the summary is printed: the id is never equal to
    # the first or last element of the order, not even when it is the same object.
    def make():
        rid = make_id()
        c = {rid: chan("r", hru(1, "g1", 8.0), res_k=4.0)}
        return [copy.deepcopy(G), c, [rid], {"g1": storm(4, 1, 10.0)}], {"timestamps": hours(4)}
    _, text = compare(make, keys_equal=False)
    assert "平衡" not in text and "2024" not in text


@pytest.mark.parametrize("n_up", [8, 9, 13])
def test_long_upstream_lists(n_up):
    # Headwaters of observed releases (ints and floats) and reservoirs feed one reach.
    def make():
        c = {}
        for k in range(n_up):
            fields = dict(chan_type=12, chan_res_obs=1 + k % 2) if k % 3 else dict(res_k=2.0 + k)
            c[f"U{k}"] = chan(f"u{k}", hru(k + 1, "g1", 3.0), **fields)
        c["D"] = chan("d", hru(99, "g1", 9.0), upstream=list(c) + ["U0"], res_k=5.0)
        resobs = {0: [3, 4, 5, 6, 7], 1: [0.1, 0.2, 0.7, 1e16, 3.0]}
        return ([copy.deepcopy(G), c, list(c), {"g1": storm(5, 1, 9.0)}],
                {"timestamps": hours(5), "resobs_by_idx": resobs})
    got, _ = compare(make)
    assert got[0] == "ok"
    assert type(got[1][0][0]["steps"]["D"]["upstream_in"]) is (float if n_up > 1 else int)


def test_failing_summary_keeps_the_columns_before_it():
    def make():
        args, kwargs = chain()
        args[1]["R2"]["name"] = FormatFails("r2")
        return args, kwargs
    got, text = compare(make)
    assert got[0] == "raise" and got[1] is RuntimeError
    # Two complete lines, then the third step's columns without its summary.
    body = text.splitlines()[4:]
    assert len(body) == 3 and "平衡" in body[1] and "平衡" not in body[2] and len(body[2]) == 20 + 3 * 12


def test_name_text_that_changes_at_every_format():
    def make():
        args, kwargs = chain()
        args[1]["R1"]["name"] = FormatCounter("r1")
        return args, kwargs
    _, text = compare(make)
    # The header formats the name once, then each of the six summaries.
    assert "r1#1" in text.splitlines()[2] and "r1#2=" in text and "r1#7=" in text


@pytest.mark.parametrize("make_id", [lambda: float("nan"), lambda: NeverEqual("7")], ids=["nan", "never_equal"])
def test_own_hru_whose_id_differs_from_itself(make_id):
    # The reach's own HRU listed as its lateral HRU is refused when its id is
    # unequal to itself, as `!=` decides.
    def make():
        args, kwargs = chain(2, 3)
        args[1]["R1"]["hru"]["hru_id"] = make_id()
        return args, kwargs
    def plain_id(args):
        args[1]["R1"]["hru"]["hru_id"] = repr(args[1]["R1"]["hru"]["hru_id"])
    got, text = compare(make, after=plain_id)
    assert got[:2] == ("raise", ValueError) and "R1" in got[2]
    assert "平衡" not in text
