"""The model facade quellmar.quellmar_model: load-time imports, the shape of
QuellmarModel and its methods, with fake loaders, simulate and writers."""
import gc
import importlib
import importlib.util
import inspect
import json
import ntpath
import os
import pickle
import posixpath
import shutil
import subprocess
import sys
import types
import weakref
from pathlib import Path

import pytest

import quellmar
from conftest import assert_same_outcome, outcome

FACADE = "quellmar.quellmar_model"
SIBLING_FUNCTIONS = {
    "quellmar.dataio": ("load_params", "load_precip"),
    "quellmar.core": ("simulate",),
    "quellmar.writers": ("write_outlet_csv", "write_qj_csv"),
}
FORCING_NAMES = ("timestamps", "precip_by_psta", "tmax_by_step", "tmin_by_step",
                 "route_on_by_step", "source_by_idx", "resobs_by_idx", "fenhong_by_idx")
SIMULATE_KEYWORDS = ["timestamps", "tmax_by_step", "tmin_by_step", "pet_method",
                     "source_by_idx", "resobs_by_idx", "fenhong_by_idx", "route_on_by_step"]
ITEMS = {"load_params": 4, "load_precip": 8, "simulate": 2}  # what run() unpacks from each
MISSING = object()


class Fake:
    """A callable that records its calls and returns `result` (or raises `exc`)."""

    def __init__(self, result=None, exc=None):
        self.result, self.exc, self.calls = result, exc, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.exc is not None:
            raise self.exc
        return self.result() if callable(self.result) else self.result


def fake_siblings(missing=()):
    """Sibling modules whose functions are Fakes; the names in `missing` are left out."""
    mods = {}
    for modname, names in SIBLING_FUNCTIONS.items():
        mod = types.ModuleType(modname)
        for name in names:
            if name not in missing:
                setattr(mod, name, Fake())
        mods[modname] = mod
    return mods


@pytest.fixture
def load_facade():
    """Imports the facade afresh over the given sibling modules (placed in
    sys.modules); sys.modules and the package are restored afterwards."""
    names = (*SIBLING_FUNCTIONS, FACADE)
    saved = {n: sys.modules.get(n, MISSING) for n in names}
    saved_attr = vars(quellmar).get("quellmar_model", MISSING)

    def load(siblings):
        for n in names:
            sys.modules.pop(n, None)
        vars(quellmar).pop("quellmar_model", None)
        sys.modules.update(siblings)
        return importlib.import_module(FACADE)

    yield load
    for n, mod in saved.items():
        if mod is MISSING:
            sys.modules.pop(n, None)
        else:
            sys.modules[n] = mod
    if saved_attr is MISSING:
        vars(quellmar).pop("quellmar_model", None)
    else:
        quellmar.quellmar_model = saved_attr


@pytest.fixture
def facade(load_facade):
    return load_facade(fake_siblings())


@pytest.fixture
def basin(facade, monkeypatch):
    """Distinct objects for everything the loaders and simulate return, with
    recording fakes bound into the facade's namespace."""
    b = types.SimpleNamespace(
        g={"nmonths": "g"}, hrus_by_id={1: {"hru_id": 1}},
        chan_db={"a": {}, "b": {}, "c": {}}, topo_order=["a", "b", "c"],
        forcing=tuple([name] for name in FORCING_NAMES),
        records=[{"step": 0}], hru_series={"hru": "series"},
    )
    b.load_params = Fake((b.g, b.hrus_by_id, b.chan_db, b.topo_order))
    b.load_precip = Fake(b.forcing)
    b.simulate = Fake((b.records, b.hru_series))
    b.write_outlet_csv = Fake("ignored")
    b.write_qj_csv = Fake("ignored")
    for name in ("load_params", "load_precip", "simulate", "write_outlet_csv", "write_qj_csv"):
        monkeypatch.setattr(facade, name, getattr(b, name))
    return b


# ---------------------------------------------------------------- load time

def test_load_binds_the_sibling_functions_found_in_sys_modules(load_facade):
    siblings = fake_siblings()
    facade = load_facade(siblings)
    assert facade.os is os
    for modname, names in SIBLING_FUNCTIONS.items():
        for name in names:
            assert getattr(facade, name) is getattr(siblings[modname], name)
    assert facade.__all__ == ["QuellmarModel"]
    assert sys.modules[FACADE] is facade


def python_import_outcome(statement):
    """What the interpreter's own relative import statement raises."""
    try:
        exec(statement, {"__name__": "quellmar._probe", "__package__": "quellmar"})
    except ImportError as exc:
        return (type(exc), str(exc), exc.name, exc.path, getattr(exc, "name_from", None))
    return None


@pytest.mark.parametrize("missing, statement", [
    ("write_qj_csv", "from .writers import write_outlet_csv, write_qj_csv"),
    ("write_outlet_csv", "from .writers import write_outlet_csv, write_qj_csv"),
    ("load_precip", "from .dataio import load_params, load_precip"),
    ("simulate", "from .core import simulate"),
])
def test_a_sibling_lacking_a_name_fails_the_import(load_facade, missing, statement):
    siblings = fake_siblings(missing=(missing,))
    with pytest.raises(ImportError) as info:
        load_facade(siblings)
    exc = info.value
    got = (type(exc), str(exc), exc.name, exc.path, getattr(exc, "name_from", None))
    assert got == python_import_outcome(statement)
    assert FACADE not in sys.modules
    assert not hasattr(quellmar, "quellmar_model")


FAKE_SIBLING = '''\
import sys
_facade = sys.modules["quellmar.quellmar_model"]
sys.modules["quellmar"].EVENTS.append(
    ({modname!r}, sorted(k for k in vars(_facade) if not k.startswith("__"))))
{defs}
'''

IMPORT_SCRIPT = r'''
import json, sys
import quellmar
report = {}
try:
    import quellmar.quellmar_model as facade
except ImportError as exc:
    report["error"] = [type(exc).__name__, str(exc), exc.name, exc.path]
    report["left_in_sys_modules"] = "quellmar.quellmar_model" in sys.modules
    report["bound_on_package"] = hasattr(quellmar, "quellmar_model")
else:
    report["names"] = sorted(k for k in vars(facade) if not k.startswith("__"))
    report["all"] = facade.__all__
report["events"] = quellmar.EVENTS
expected = None
for statement in ["from .dataio import load_params, load_precip", "from .core import simulate",
                  "from .writers import write_outlet_csv, write_qj_csv"]:
    try:
        exec(statement, {"__name__": "quellmar._probe", "__package__": "quellmar"})
    except ImportError as exc:
        expected = [type(exc).__name__, str(exc), exc.name, exc.path]
        break
report["python_error"] = expected
print(json.dumps(report))
'''


def facade_extension():
    found = sorted(Path(quellmar.__file__).parent.glob("quellmar_model*.so"))
    found += sorted(Path(quellmar.__file__).parent.glob("quellmar_model*.pyd"))
    assert found, "the facade extension module is not installed"
    return found[0]


def import_in_package(tmp_path, siblings):
    """Imports the facade in a fresh interpreter from a package holding the
    built facade and the given sibling modules (name -> function names, or
    None for an absent module); returns the script's report."""
    pkg = tmp_path / "quellmar"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("EVENTS = []\n")
    shutil.copy(facade_extension(), pkg)
    for modname, names in siblings.items():
        if names is None:
            continue
        defs = "\n".join(f"def {n}(*args, **kwargs):\n    return None\n" for n in names)
        short = modname.rpartition(".")[2]
        (pkg / f"{short}.py").write_text(FAKE_SIBLING.format(modname=modname, defs=defs))
    res = subprocess.run([sys.executable, "-c", IMPORT_SCRIPT], cwd=tmp_path,
                         capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout)


def test_load_imports_in_order_each_seeing_what_is_bound_before(tmp_path):
    report = import_in_package(tmp_path, dict(SIBLING_FUNCTIONS))
    assert report["events"] == [
        ["quellmar.dataio", ["os"]],
        ["quellmar.core", ["load_params", "load_precip", "os"]],
        ["quellmar.writers", ["load_params", "load_precip", "os", "simulate"]],
    ]
    assert report["names"] == ["QuellmarModel", "load_params", "load_precip", "os", "simulate",
                               "write_outlet_csv", "write_qj_csv"]
    assert report["all"] == ["QuellmarModel"]
    assert report["python_error"] is None


@pytest.mark.parametrize("absent, lacking, imported_before", [
    ("quellmar.dataio", None, []),
    ("quellmar.core", None, ["quellmar.dataio"]),
    ("quellmar.writers", None, ["quellmar.dataio", "quellmar.core"]),
    (None, "write_qj_csv", ["quellmar.dataio", "quellmar.core", "quellmar.writers"]),
    (None, "load_params", ["quellmar.dataio"]),
])
def test_load_fails_on_an_absent_module_or_name(tmp_path, absent, lacking, imported_before):
    siblings = {m: tuple(n for n in names if n != lacking) for m, names in SIBLING_FUNCTIONS.items()}
    if absent:
        siblings[absent] = None
    report = import_in_package(tmp_path, siblings)
    assert report["error"] == report["python_error"]
    assert report["error"][0] == ("ModuleNotFoundError" if absent else "ImportError")
    assert not report["left_in_sys_modules"] and not report["bound_on_package"]
    # Nothing after the failing import was attempted.
    assert [e[0] for e in report["events"]] == imported_before


def test_a_discarded_facade_module_is_collected(load_facade):
    facade = load_facade(fake_siblings())
    cls = weakref.ref(facade.QuellmarModel)
    run = weakref.ref(facade.QuellmarModel.__dict__["run"])
    del sys.modules[FACADE], quellmar.quellmar_model, facade
    gc.collect()
    assert cls() is None and run() is None


@pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None for m in ("quellmar.dataio", "quellmar.writers"))
    or not hasattr(importlib.import_module("quellmar.core"), "simulate"),
    reason="the loader and writer modules or simulate are not built yet")
def test_the_real_siblings_are_bound():
    from quellmar import core, dataio, quellmar_model, writers
    assert quellmar_model.simulate is core.simulate
    assert quellmar_model.load_params is dataio.load_params
    assert quellmar_model.write_qj_csv is writers.write_qj_csv


# ---------------------------------------------------------------- class shape

def test_class_is_plain_and_methods_bind_like_defs(facade):
    cls = facade.QuellmarModel
    assert cls.__bases__ == (object,) and cls.__mro__ == (cls, object)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == (FACADE, "QuellmarModel", "QuellmarModel")
    m = cls("p.csv")
    for name in ("__init__", "run", "_sim_name", "write_outlet_csv", "write_qj_csv"):
        fn = cls.__dict__[name]
        assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, f"QuellmarModel.{name}", FACADE)
        assert getattr(cls, name) is fn
        bound = getattr(m, name)
        assert type(bound) is types.MethodType
        assert bound.__self__ is m and bound.__func__ is fn
    assert list(inspect.signature(cls).parameters) == ["params_path", "data_path", "pet_method"]
    assert str(inspect.signature(m.write_qj_csv)) == "(path, sim_name=None)"
    # Instances keep ordinary attributes and survive a pickle round trip.
    m.note = "free attribute"
    assert type(m.__dict__) is dict and m.__dict__["note"] == "free attribute"
    assert pickle.loads(pickle.dumps(m)).__dict__ == m.__dict__
    assert pickle.loads(pickle.dumps(cls.run)) is cls.run
    assert pickle.loads(pickle.dumps(m.run)).__func__ is cls.run


def test_subclass_extends_init_and_overrides_a_method(facade, basin):
    class Scenario(facade.QuellmarModel):
        def __init__(self, params_path, label):
            super().__init__(params_path, pet_method="hamon")
            self.label = label

        def _sim_name(self, path_or_name):
            return self.label

    s = Scenario("p.csv", "wet-year")
    assert isinstance(s, facade.QuellmarModel) and s.pet_method == "hamon"
    assert s.run() is s and s.records is basin.records
    s.write_outlet_csv("out/outlet.csv")
    assert basin.write_outlet_csv.calls[-1][1] == {"sim_name": "wet-year"}


class QuellmarModel:
    """Plain Python twin of the facade's signatures, for the binding errors."""

    def __init__(self, params_path, data_path=None, pet_method="epan"):
        pass

    def run(self):
        pass

    def _sim_name(self, path_or_name):
        pass

    def write_outlet_csv(self, path, sim_name=None):
        pass

    def write_qj_csv(self, path, sim_name=None):
        pass


@pytest.mark.parametrize("call", [
    lambda c, m: c(),
    lambda c, m: c(data_path="d.csv"),
    lambda c, m: c("p", "d", "epan", 4),
    lambda c, m: c("p", bogus=1),
    lambda c, m: c("p", params_path="q"),
    lambda c, m: c("p", pet_method="hamon", data_path=None, extra=2),
    lambda c, m: c(params_path="p", pet_method="hamon"),
    lambda c, m: c.__init__(),
    lambda c, m: m.run(1),
    lambda c, m: m.run(self=m),
    lambda c, m: m.run(steps=3),
    lambda c, m: c.run(),
    lambda c, m: m._sim_name(),
    lambda c, m: m._sim_name("a", "b"),
    lambda c, m: m._sim_name(path="a"),
    lambda c, m: m.write_outlet_csv(),
    lambda c, m: m.write_qj_csv("p", "n", 3),
    lambda c, m: m.write_outlet_csv("p", path="q"),
    lambda c, m: m.write_qj_csv(sim_name="n"),
])
def test_binding_errors_word_as_a_def(facade, call):
    got = outcome(call, facade.QuellmarModel, facade.QuellmarModel("p"))
    expected = outcome(call, QuellmarModel, QuellmarModel("p"))
    if expected[0] == "ok":
        assert got[0] == "ok", got
    else:
        assert got == expected


@pytest.mark.parametrize("call", [
    lambda c, m: m.run(**{1: 2}),
    lambda c, m: c.run(m, **{1: 2}),
    lambda c, m: c("p", **{1: 2}),
])
def test_non_string_keyword_is_a_type_error(facade, call):
    with pytest.raises(TypeError, match="keywords must be strings"):
        call(facade.QuellmarModel, facade.QuellmarModel("p"))


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("args, kwargs, data_path", [
    (("data/u1/params.csv",), {}, lambda w: os.path.join(w, "data", "u1", "data-test.csv")),
    (("params.csv",), {}, lambda w: os.path.join(w, "data-test.csv")),
    ((Path("data/u1/params.csv"),), {}, lambda w: os.path.join(w, "data", "u1", "data-test.csv")),
    (("/basins/u2/params.csv",), {}, lambda w: "/basins/u2/data-test.csv"),
    (("p.csv", ""), {}, lambda w: ""),
    (("p.csv",), {"data_path": "forcing/2021.csv"}, lambda w: "forcing/2021.csv"),
    ((None, "forcing.csv"), {"pet_method": "hamon"}, lambda w: "forcing.csv"),
])
def test_construction(facade, tmp_path, monkeypatch, args, kwargs, data_path):
    monkeypatch.chdir(tmp_path)
    m = facade.QuellmarModel(*args, **kwargs)
    assert m.params_path is args[0]
    assert m.data_path == data_path(str(tmp_path)) and type(m.data_path) is str
    assert m.pet_method == kwargs.get("pet_method", "epan")
    assert list(vars(m)) == ["params_path", "data_path", "pet_method", "g", "hrus_by_id",
                             "chan_db", "topo_order", "records", "nchan"]
    assert [m.g, m.hrus_by_id, m.chan_db, m.topo_order, m.records] == [None] * 5
    assert m.nchan == 0 and type(m.nchan) is int


@pytest.mark.parametrize("params_path", [None, 3, b"data/params.csv"])
def test_construction_passes_on_the_path_functions_error(facade, params_path):
    def derive(p):
        return os.path.join(os.path.dirname(os.path.abspath(p)), "data-test.csv")

    assert outcome(facade.QuellmarModel, params_path) == outcome(derive, params_path)


def test_path_functions_come_from_the_modules_os(facade, monkeypatch):
    fake_path = types.SimpleNamespace(
        abspath=lambda p: "/cwd/" + p, dirname=posixpath.dirname, join=posixpath.join,
        isabs=ntpath.isabs, basename=ntpath.basename, splitext=ntpath.splitext)
    monkeypatch.setattr(facade, "os", types.SimpleNamespace(path=fake_path))
    m = facade.QuellmarModel("u1/params.csv")
    assert m.data_path == "/cwd/u1/data-test.csv"
    assert m._sim_name("C:\\runs\\QJ.csv") == "QJ"
    assert m._sim_name("runs\\outlet.csv") == "outlet"


# ---------------------------------------------------------------- _sim_name

@pytest.mark.parametrize("value, expected", [
    ("run01", "run01"),
    ("run01.csv", "run01.csv"),
    (".hidden", ".hidden"),
    ("out/outlet.csv", "outlet"),
    ("/QJ.csv", "QJ"),
    ("out/archive.tar.gz", "archive.tar"),
    ("out/", ""),
    (None, "quellmar"),
    ("", "quellmar"),
])
def test_sim_name(facade, value, expected):
    got = facade.QuellmarModel("p")._sim_name(value)
    assert got == expected
    if expected == value:
        assert got is value


def sim_name_oracle(path_or_name):
    if (path_or_name and not os.path.isabs(path_or_name)
            and "/" not in path_or_name and "\\" not in path_or_name):
        return path_or_name
    p = path_or_name if path_or_name else "quellmar"
    return os.path.splitext(os.path.basename(p))[0]


@pytest.mark.parametrize("value", [
    "a\\b.csv", "c:\\QJ.csv", 0, [], 5, b"run01", b"", Path("out/outlet.csv"), Path("run01"),
])
def test_sim_name_of_other_values_acts_as_python(facade, value):
    assert_same_outcome(outcome(facade.QuellmarModel("p")._sim_name, value),
                        outcome(sim_name_oracle, value))


# ---------------------------------------------------------------- run

def python_unpack_outcome(value, n):
    targets = ", ".join(f"x{i}" for i in range(n))
    return outcome(exec, f"{targets} = value", {"value": value})


@pytest.mark.parametrize("wrap", [tuple, list, iter, lambda items: (x for x in items)])
def test_run_hands_the_loaded_objects_to_simulate(facade, basin, wrap):
    basin.load_params.result = lambda: wrap([basin.g, basin.hrus_by_id, basin.chan_db, basin.topo_order])
    basin.load_precip.result = lambda: wrap(basin.forcing)
    basin.simulate.result = lambda: wrap([basin.records, basin.hru_series])
    m = facade.QuellmarModel("u1/params.csv", "u1/forcing.csv", pet_method="hamon")
    assert m.run() is m

    assert basin.load_params.calls == [(("u1/params.csv",), {})]
    assert basin.load_precip.calls == [(("u1/forcing.csv",), {})]
    [(args, kwargs)] = basin.simulate.calls
    forcing = dict(zip(FORCING_NAMES, basin.forcing))
    positional = (basin.g, basin.chan_db, basin.topo_order, forcing["precip_by_psta"])
    assert len(args) == 4 and all(a is b for a, b in zip(args, positional))
    assert list(kwargs) == SIMULATE_KEYWORDS
    assert kwargs.pop("pet_method") == "hamon"
    assert all(kwargs[k] is forcing[k] for k in kwargs)

    for name in ("g", "hrus_by_id", "chan_db", "topo_order", "records"):
        assert getattr(m, name) is getattr(basin, name)
    assert m.nchan == 3 and type(m.nchan) is int
    assert all(v is not basin.hru_series for v in vars(m).values())


def test_run_reads_attributes_and_module_names_afresh(facade, basin, monkeypatch):
    m = facade.QuellmarModel("first.csv")
    m.run()
    m.params_path, m.data_path, m.pet_method = "second.csv", "rain.csv", "hamon"
    other_records, other_topo = [{"step": 1}], ["x", "y", "z", "w"]
    other = Fake(([other_records, None]))
    monkeypatch.setattr(facade, "simulate", other)
    basin.load_params.result = (basin.g, basin.hrus_by_id, basin.chan_db, other_topo)
    assert m.run() is m
    assert [c[0] for c in basin.load_params.calls] == [("first.csv",), ("second.csv",)]
    assert basin.load_precip.calls[-1][0] == ("rain.csv",)
    assert len(basin.simulate.calls) == 1 and other.calls[0][1]["pet_method"] == "hamon"
    assert m.records is other_records and m.topo_order is other_topo and m.nchan == 4


def test_run_assigns_results_in_order_after_simulate_returns(facade, basin):
    assigned = []

    class Traced(facade.QuellmarModel):
        def __setattr__(self, name, value):
            assigned.append(name)
            super().__setattr__(name, value)

    m = Traced("p.csv")
    assert assigned == ["params_path", "data_path", "pet_method", "g", "hrus_by_id", "chan_db",
                        "topo_order", "records", "nchan"]
    seen_during_simulate = []
    basin.simulate.result = lambda: (seen_during_simulate.append(list(assigned)),
                                     (basin.records, None))[1]
    del assigned[:]
    m.run()
    assert seen_during_simulate == [[]]
    assert assigned == ["g", "hrus_by_id", "chan_db", "topo_order", "records", "nchan"]


BAD_RESULTS = [
    ("load_params", 3), ("load_params", 5),
    ("load_precip", 7), ("load_precip", 9), ("load_precip", 0),
    ("simulate", 1), ("simulate", 3),
]


@pytest.mark.parametrize("fn, count", BAD_RESULTS)
@pytest.mark.parametrize("wrap", [tuple, iter])
def test_a_result_of_the_wrong_length_leaves_the_model_unchanged(facade, basin, fn, count, wrap):
    m = facade.QuellmarModel("p.csv").run()
    before = dict(vars(m))
    getattr(basin, fn).result = lambda: wrap(range(count))
    assert_same_outcome(outcome(m.run), python_unpack_outcome(wrap(range(count)), ITEMS[fn]))
    assert vars(m) == before and all(vars(m)[k] is v for k, v in before.items())


@pytest.mark.parametrize("fn", ["load_params", "load_precip", "simulate"])
@pytest.mark.parametrize("failure", [
    lambda: FileNotFoundError(2, "No such file or directory", "p.csv"),
    lambda: ValueError("p.csv, line 3, column chan_type: not a number"),
    lambda: None,  # a result that cannot be unpacked
])
def test_a_failing_call_propagates_and_leaves_the_model_unchanged(facade, basin, fn, failure):
    m = facade.QuellmarModel("p.csv")
    before = dict(vars(m))
    exc = failure()
    if exc is None:
        getattr(basin, fn).result = None
        assert_same_outcome(outcome(m.run), python_unpack_outcome(None, ITEMS[fn]))
    else:
        getattr(basin, fn).exc = exc
        with pytest.raises(type(exc)) as info:
            m.run()
        assert info.value is exc
    assert vars(m) == before


# ---------------------------------------------------------------- writers

@pytest.mark.parametrize("method, args, kwargs, sim_name", [
    ("write_outlet_csv", ("out/outlet.csv",), {}, "outlet"),
    ("write_outlet_csv", ("out/outlet.csv", "scenario_a"), {}, "scenario_a"),
    ("write_qj_csv", ("out/QJ.csv", ""), {}, "QJ"),
    ("write_qj_csv", (), {"path": "/runs/QJ.csv", "sim_name": None}, "QJ"),
    ("write_qj_csv", ("run01.csv",), {"sim_name": 0}, "run01.csv"),
    ("write_outlet_csv", (Path("out/outlet.csv"),), {"sim_name": "x"}, "x"),
])
@pytest.mark.parametrize("ran", [False, True])
def test_write_hands_results_path_and_name_to_the_writer(facade, basin, method, args, kwargs,
                                                         sim_name, ran):
    m = facade.QuellmarModel("p.csv")
    if ran:
        m.run()
    assert getattr(m, method)(*args, **kwargs) is None
    path = args[0] if args else kwargs["path"]
    [(wargs, wkwargs)] = getattr(basin, method).calls
    expected = (m.records, m.chan_db, m.topo_order, m.hrus_by_id, path)
    assert len(wargs) == 5 and all(a is b for a, b in zip(wargs, expected))
    assert ran or wargs[:4] == (None,) * 4
    assert wkwargs == {"sim_name": sim_name}
    other = "write_qj_csv" if method == "write_outlet_csv" else "write_outlet_csv"
    assert getattr(basin, other).calls == []


def test_write_reads_the_attributes_in_order(facade, basin):
    read = []

    class Traced(facade.QuellmarModel):
        def __getattribute__(self, name):
            if not name.startswith("__"):
                read.append(name)
            return super().__getattribute__(name)

    m = Traced("p.csv")
    m.records = replaced = ["replaced"]
    del read[:]
    m.write_qj_csv("out/QJ.csv")
    assert read == ["write_qj_csv", "records", "chan_db", "topo_order", "hrus_by_id", "_sim_name"]
    assert basin.write_qj_csv.calls[0][0][0] is replaced


@pytest.mark.parametrize("name, call", [
    ("write_outlet_csv", lambda m: m.write_outlet_csv("o.csv", "n")),
    ("write_qj_csv", lambda m: m.write_qj_csv("q.csv", "n")),
    ("load_params", lambda m: m.run()),
    ("simulate", lambda m: m.run()),
    ("os", lambda m: m._sim_name("out/o.csv")),
    ("os", lambda m: type(m)("p.csv")),
])
def test_methods_look_module_names_up_at_each_call(facade, basin, monkeypatch, name, call):
    m = facade.QuellmarModel("p.csv")
    marker = RuntimeError(f"rebound {name}")
    if name == "os":
        failing = types.SimpleNamespace(path=types.SimpleNamespace(**{
            f: Fake(exc=marker) for f in ("abspath", "dirname", "join", "isabs", "basename", "splitext")}))
    else:
        failing = Fake(exc=marker)
    monkeypatch.setattr(facade, name, failing)
    with pytest.raises(RuntimeError) as info:
        call(m)
    assert info.value is marker
    monkeypatch.delattr(facade, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        call(m)
