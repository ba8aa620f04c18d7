"""The evapotranspiration method in the parameter table ([global] pet_method)
and the check that the table's monthly tables hold what a method reads."""
import csv
import io

import numpy as np
import pytest

from quellmar import dataio, fast
from quellmar.dataio import TableError
from test_dataio import FORCING, PARAMS, assert_located, edited

GLOBAL_END = "note,test basin\n"


def with_method(tmp_path, value, drop=()):
    """The fixture table with [global] pet_method set to ``value`` (None: no such row)
    and the [nmonths] columns ``drop`` removed."""
    text = PARAMS.read_text(encoding="utf-8")
    if value is not None:
        text = text.replace(GLOBAL_END, f"{GLOBAL_END}pet_method,{value}\n")
    head, rest = text.split("[nmonths]\n")
    block, tail = rest.split("\n\n", 1)
    rows = list(csv.reader(io.StringIO(block)))
    keep = [k for k, name in enumerate(rows[0]) if name not in drop]
    block = "\n".join(",".join(row[k] for k in keep) for row in rows)
    path = tmp_path / "params.csv"
    path.write_text(f"{head}[nmonths]\n{block}\n\n{tail}", encoding="utf-8")
    return path


def test_the_method_is_read_into_the_global_record_only_when_the_table_names_it(tmp_path):
    g = dataio.load_params(PARAMS)[0]
    assert "pet_method" not in g and dataio.table_pet_method(g) is None
    named = dataio.load_params(with_method(tmp_path, "hamon"))[0]
    assert named["pet_method"] == "hamon" and dataio.table_pet_method(named) == "hamon"
    assert {k: v for k, v in named.items() if k != "pet_method"} == g


def test_a_named_method_leaves_the_run_as_it_was(tmp_path):
    plain = fast.from_files(str(PARAMS), str(FORCING)).run(fast.QUANTITIES)
    named = fast.from_files(str(with_method(tmp_path, "epan")), str(FORCING)).run(fast.QUANTITIES)
    for name in fast.QUANTITIES:
        assert np.array_equal(named[name], plain[name]), name


@pytest.mark.parametrize("value, hint", [
    ("Hamon", "did you mean 'hamon'? "),
    ("EPAN", "did you mean 'epan'? "),
    ("epann", "did you mean 'epan'? "),
    ("priestley-taylor", ""),
])
def test_an_unknown_method_is_refused_at_its_cell(tmp_path, value, hint):
    path = with_method(tmp_path, value)
    with pytest.raises(TableError) as info:
        dataio.load_params(path)
    assert_located(info.value, path, 7, "pet_method")
    assert "column B" in str(info.value)
    assert info.value.reason == (
        f"{value!r} is not a method of potential evapotranspiration; {hint}the methods are epan "
        "(pan evaporation, from the [nmonths] columns epan_depth and epan_coef), hamon (Hamon's, "
        "from the air temperature) and series (each gauge's forcing column pet[GAUGE], mm per hour)")


@pytest.mark.parametrize("drop, missing", [
    (("epan_depth", "epan_coef"), "columns epan_depth and epan_coef; add them"),
    (("epan_coef",), "column epan_coef (it has epan_depth); add it"),
])
def test_the_pan_method_needs_its_monthly_columns_when_the_table_is_read(tmp_path, drop, missing):
    path = with_method(tmp_path, "epan", drop)
    with pytest.raises(TableError) as info:
        dataio.load_params(path)
    assert str(info.value) == (
        f"{path}: the pan method (pet_method epan) needs the [nmonths] {missing}, or use pet_method hamon")
    # Without the key the table loads, and the command checks the method it was given.
    g = dataio.load_params(with_method(tmp_path, None, drop))[0]
    with pytest.raises(TableError) as info:
        dataio.check_pet_method(g, "epan", path, given_as="--pet")
    assert str(info.value).endswith(f"(--pet epan) needs the [nmonths] {missing}, or use --pet hamon")


def test_hamons_method_reads_no_monthly_column(tmp_path):
    # hamon_coef and tavg_c have defaults: a table with no monthly column at all runs.
    path = with_method(tmp_path, "hamon", ("epan_depth", "epan_coef", "hamon_coef"))
    g = dataio.load_params(path)[0]
    dataio.check_pet_method(g, "hamon", path)
    assert not any(key.endswith("_monthly") for key in g)
    run = fast.from_files(str(path), str(FORCING), pet_method="hamon").run()
    assert np.isfinite(run.outflow).all()


def test_an_unknown_method_given_to_the_check_is_a_value_error():
    with pytest.raises(ValueError, match="unknown pet_method 'pm'; the methods are epan, hamon and series"):
        dataio.check_pet_method({}, "pm", "params.csv")


@pytest.mark.parametrize("command", [["run", "--quiet"], ["ensemble", "--n", "2", "--workers", "0"]])
def test_a_command_refuses_the_pan_method_without_its_columns_before_it_runs(tmp_path, capsys, command):
    from quellmar import cli

    path = with_method(tmp_path, None, ("epan_depth", "epan_coef"))
    space = tmp_path / "space.csv"
    space.write_text("field,where,lower,upper,scale\nconductivity,all,1,5,log\n", encoding="utf-8")
    extra = ["--space", str(space)] if command[0] == "ensemble" else ["--outlet", str(tmp_path / "o.csv")]
    assert cli.main([command[0], str(path), "--data", str(FORCING)] + command[1:] + extra) != 0
    err = capsys.readouterr().err
    assert err == (f"quellmar: error: {path}: the pan method (--pet epan) needs the [nmonths] columns epan_depth "
                   "and epan_coef; add them, or use --pet hamon\n")
    assert not (tmp_path / "o.csv").exists()
