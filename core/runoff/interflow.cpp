// Closed-form drainage of one interflow reservoir over one step:
// dS/dt = inflow - (coef_lin*S + coef_sq*S^2).
#include "runoff/interflow.hpp"

#include "callees.hpp"

QM_BEGIN_NAMESPACE

// Compound operands are formed into locals, left before right, so the
// first failing operation is the one Python would meet first.
std::pair<Num, Num> interflow_recession(const Num& coef_lin, const Num& coef_sq, const Num& inflow,
                                        const Num& storage_in, const Num& td, const Num& availh2o,
                                        const LinSquare& square) {
    Num inter_flow = 0.0;
    if (coef_lin < 1e-10 && inflow <= 0.0) {
        // Purely quadratic drainage without inflow; independent of the step length.
        Num c1 = coef_sq * storage_in;
        inter_flow = storage_in * (c1 / (1.0 + c1));
    } else if (coef_sq < 1e-10) {
        // Linear reservoir.
        Num c2 = 1.0 - py_exp(-coef_lin * td);
        Num kept = 1.0 - c2 / (coef_lin * td);
        Num from_inflow = inflow * kept;
        inter_flow = from_inflow + storage_in * c2;
    } else {
        // Linear plus quadratic.
        Num lin2 = square.make ? square.make(square.arg) : pow(coef_lin, 2);
        Num quad = ((4.0 * coef_sq) * inflow) / td;
        Num c3 = py_sqrt(lin2 + quad);
        Num rise = c3 - coef_lin;
        Num twice_sq = 2.0 * coef_sq;
        Num sos = storage_in - rise / twice_sq;
        Num c1 = (coef_sq * sos) / c3;
        Num c2 = 1.0 - py_exp(-c3 * td);
        Num top = (sos * (1.0 + c1)) * c2;
        inter_flow = inflow + top / (1.0 + c1 * c2);
    }

    // The outflow is never negative and never more than the available water.
    if (inter_flow < 0.0)
        inter_flow = 0.0;
    else if (inter_flow > availh2o)
        inter_flow = availh2o;

    // The available water is the mass-balance reference of the storage left;
    // a remainder below 1e-10 (or negative) leaves with the outflow.
    Num storage = availh2o - inter_flow;
    if (storage < 1e-10) {
        inter_flow = iadd(inter_flow, storage);
        storage = 0.0;
    }
    return {inter_flow, storage};
}

std::pair<Num, Num> call_interflow_recession(const Num& coef_lin, const Num& coef_sq, const Num& inflow,
                                             const Num& storage, const Num& td, const Num& availh2o,
                                             const LinSquare& square) {
    Ref fn = callees::interflow_recession.replacement();
    if (!fn) return interflow_recession(coef_lin, coef_sq, inflow, storage, td, availh2o, square);
    Ref a0 = coef_lin.to_py(), a1 = coef_sq.to_py(), a2 = inflow.to_py();
    Ref a3 = storage.to_py(), a4 = td.to_py(), a5 = availh2o.to_py();
    Ref res = call(fn.get(), {a0.get(), a1.get(), a2.get(), a3.get(), a4.get(), a5.get()});
    std::vector<Ref> v = unpack(res.get(), 2);
    return {Num::from(v[0].get()), Num::from(v[1].get())};
}

QM_END_NAMESPACE
