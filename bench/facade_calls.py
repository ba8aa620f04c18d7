"""Call overhead of the model facade: construction, _sim_name, run() and a
table write with trivial loaders, simulate and writers, against the same
class written in Python. Prints microseconds per call.

The facade computes nothing itself, so these figures are the whole cost it
adds to a run; simulate and the table readers and writers dominate any real
run by orders of magnitude.
"""
import os
import sys
import timeit
import types

from quellmar import core

# Trivial stand-ins for the loaders, simulate and the writers, so that the
# figures are the facade's own.
for modname in ("quellmar.dataio", "quellmar.writers"):
    sys.modules[modname] = types.ModuleType(modname)

PARAMS = ({}, {}, {"a": {}}, ["a"])
FORCING = tuple([] for _ in range(8))
RESULT = ([], [])


def load_params(path):
    return PARAMS


def load_precip(path):
    return FORCING


def simulate(g, chan_db, topo_order, precip, **kwargs):
    return RESULT


def writer(records, chan_db, topo_order, hrus_by_id, path, sim_name=None):
    return None


core.simulate = simulate
for name, fn in (("load_params", load_params), ("load_precip", load_precip)):
    setattr(sys.modules["quellmar.dataio"], name, fn)
for name in ("write_outlet_csv", "write_qj_csv"):
    setattr(sys.modules["quellmar.writers"], name, writer)

from quellmar.quellmar_model import QuellmarModel  # noqa: E402


class PyModel:
    def __init__(self, params_path, data_path=None, pet_method="epan"):
        self.params_path = params_path
        if data_path is None:
            _dir = os.path.dirname(os.path.abspath(params_path))
            data_path = os.path.join(_dir, "data-test.csv")
        self.data_path = data_path
        self.pet_method = pet_method
        self.g = self.hrus_by_id = self.chan_db = self.topo_order = self.records = None
        self.nchan = 0

    def run(self):
        g, hrus_by_id, chan_db, topo_order = load_params(self.params_path)
        (timestamps, precip, tmax, tmin, route_on, source, resobs, fenhong) = load_precip(self.data_path)
        records, _ = simulate(g, chan_db, topo_order, precip, timestamps=timestamps,
                              tmax_by_step=tmax, tmin_by_step=tmin, pet_method=self.pet_method,
                              source_by_idx=source, resobs_by_idx=resobs,
                              fenhong_by_idx=fenhong, route_on_by_step=route_on)
        self.g, self.hrus_by_id, self.chan_db, self.topo_order = g, hrus_by_id, chan_db, topo_order
        self.records = records
        self.nchan = len(topo_order)
        return self

    def _sim_name(self, path_or_name):
        if (path_or_name and not os.path.isabs(path_or_name)
                and "/" not in path_or_name and "\\" not in path_or_name):
            return path_or_name
        p = path_or_name if path_or_name else "quellmar"
        return os.path.splitext(os.path.basename(p))[0]

    def write_qj_csv(self, path, sim_name=None):
        writer(self.records, self.chan_db, self.topo_order, self.hrus_by_id, path,
               sim_name=sim_name or self._sim_name(path))


def per_call_us(stmt, number=200_000):
    return min(timeit.repeat(stmt, number=number, repeat=5)) / number * 1e6


def main():
    print(f"{'call':<32}{'C++ facade':>12}{'Python':>12}   (microseconds per call)")
    for label, make in (("QuellmarModel('p.csv')", lambda cls: lambda: cls("p.csv")),
                        ("_sim_name('out/QJ.csv')", lambda cls: cls("p.csv", "d")._sim_name),
                        ("run()", lambda cls: cls("p.csv", "d").run),
                        ("write_qj_csv('out/QJ.csv')", lambda cls: cls("p.csv", "d").write_qj_csv)):
        cpp, py = make(QuellmarModel), make(PyModel)
        if label.startswith("_sim_name") or label.startswith("write"):
            arg = "out/QJ.csv"
            figures = per_call_us(lambda: cpp(arg)), per_call_us(lambda: py(arg))
        else:
            figures = per_call_us(cpp), per_call_us(py)
        print(f"{label:<32}{figures[0]:>12.3f}{figures[1]:>12.3f}")


if __name__ == "__main__":
    main()
