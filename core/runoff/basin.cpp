// Basin sum: one step of every HRU of a set, weighted by HRU area.
#include "runoff/basin.hpp"

#include "callees.hpp"
#include "runoff/hru_balance.hpp"
#include "runoff/plain_step.hpp"

QM_BEGIN_NAMESPACE

namespace {
Key k_hru_area{"hru_area"};

// The first five results of `calculate_hru_runoff(hru, precip, potential_et,
// deltim=deltim)` called through the module-level name; a replacement may
// return any iterable of at least five items.
std::array<Num, 5> first_five(PyObject* hru, const Num& precip, const Num& potential_et,
                              const Num& deltim) {
    Ref fn = callees::calculate_hru_runoff.replacement();
    if (!fn) {
        HruStep s = own_hru_step(Record(hru), precip, potential_et, deltim);
        return {s.total_q, s.et, s.total_dsoil, s.total_dgw, s.total_dssr};
    }
    Ref p = precip.to_py(), pet = potential_et.to_py(), dt = deltim.to_py();
    Ref res = call(fn.get(), {hru, p.get(), pet.get()}, {{"deltim", dt.get()}});
    std::vector<Ref> v = unpack_at_least(res.get(), 5);
    return {Num::from(v[0].get()), Num::from(v[1].get()), Num::from(v[2].get()),
            Num::from(v[3].get()), Num::from(v[4].get())};
}
}  // namespace

std::array<Num, 5> basin_runoff(PyObject* hrus, const Num& precip, const Num& potential_et,
                                const Num& deltim) {
    Num tq = 0.0, tet = 0.0, tds = 0.0, tdg = 0.0, tdssr = 0.0;
    Ref it = Ref::steal(PyObject_GetIter(hrus));
    for (;;) {
        Ref hru = Ref::steal_or_null(PyIter_Next(it.get()));
        if (!hru) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            break;
        }
        std::array<Num, 5> r = first_five(hru.get(), precip, potential_et, deltim);
        // Plain left-to-right sums; the area is read for each of them.
        Record rec(hru.get());
        tq = iadd(tq, r[0] * rec.need(k_hru_area));
        tet = iadd(tet, r[1] * rec.need(k_hru_area));
        tds = iadd(tds, r[2] * rec.need(k_hru_area));
        tdg = iadd(tdg, r[3] * rec.need(k_hru_area));
        tdssr = iadd(tdssr, r[4] * rec.need(k_hru_area));
    }
    return {tq, tet, tds, tdg, tdssr};
}

QM_END_NAMESPACE
