"""JSON nested deeper than a state file or a BMI configuration can be is
refused naming the file, line and column, however deep it goes (Python's
recursion is never what stops it)."""
import os

import pytest

import quellmar
from quellmar import fast
from quellmar.dataio import TableError
from quellmar.io.state import DEEPEST, load_state, nesting_beyond, save_state
from test_cli import example, run_cli  # noqa: F401

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")


@pytest.fixture(scope="module")
def basin():
    return fast.from_files(os.path.join(EXAMPLE, "params.csv"))


def nested(depth):
    return "[" * depth + "]" * depth


@pytest.mark.parametrize("text, where", [
    ("[[1], {\"a\": 2}]", None),
    ('["[[[[", {"k": "]]]]\\"[["}, []]', None),  # brackets within strings do not count
    (nested(3), (1, 3)),
    ("{\n  \"x\": [\n   [[]]]}", (3, 4)),
])
def test_the_first_bracket_beyond_the_levels_is_found(text, where):
    assert nesting_beyond(text, 2) == where


@pytest.mark.parametrize("depth", [DEEPEST - 3, 100_000], ids=["within the parser", "beyond the parser"])
def test_a_state_file_nested_too_deeply_is_refused_naming_where(tmp_path, basin, depth):
    path = tmp_path / "state.json"
    save_state(path, basin.run(steps=3).state)
    lines = path.read_text(encoding="utf-8").splitlines()
    # The first reach's node areas become a list of lists, `depth` deep: in
    # all, the document nests more than DEEPEST levels.
    k = next(i for i, line in enumerate(lines) if '"node_areas"' in line)
    lines[k] = lines[k].replace('"node_areas": [', '"node_areas": [' + nested(depth) + ",", 1)
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    with pytest.raises(TableError) as info:
        load_state(path, basin)
    # The node areas' own bracket opens level 4 (in the document, its reaches
    # and a reach): the first level beyond is DEEPEST - 3 brackets on.
    col = lines[k].index("[[") + 1 + DEEPEST - 3
    assert str(info.value) == (f"{path}, line {k + 1}: is not a state file "
                               f"(JSON nested more than {DEEPEST} levels deep, column {col})")


def test_the_command_line_says_so_in_one_line(example, capsys):  # noqa: F811
    basin_dir, work = example
    deep = work / "deep.json"
    deep.write_text('{"format": "quellmar-state", "reaches": ' + nested(50_000) + "}\n", encoding="utf-8")
    status, out, err = run_cli(["run", str(basin_dir / "params.csv"), "--state-in", str(deep),
                                "--outlet", "outlet.csv"], capsys)
    assert status != 0 and "Traceback" not in err
    assert len(err.strip().splitlines()) == 1 and f"{deep}, line 1: is not a state file (JSON nested" in err
    assert not (work / "outlet.csv").exists()
