// One HRU water-balance step over plain doubles: the very
// calculate_hru_runoff of simulate, built over the plain Num and a record of
// doubles at fixed slots. simulate hands it an HRU whose fields are plain
// floats and writes the fields it changed back into the HRU's dict. Only the
// plain build (QM_PLAIN_NUM) compiles it; the other builds of this folder skip it.
#if defined(QM_PLAIN_NUM)

#include "py/plain_io.hpp"
#include "py/slots_io.hpp"

#include "runoff/hru_balance.hpp"

namespace qm {
namespace plain_io {

namespace {
// The powers the steps have computed, by the bits of base and exponent (a
// pure function of the two in one rounding mode): an HRU's coefficients
// squared and its suction head's cube recur at every step. One table per
// thread, kept from run to run.
thread_local PowMemo g_powers;
}  // namespace

bool hru_step(Record& hru, double precip, double pet, double dt_hour, double out[9], LayerRoom& layer) {
    g_powers.fit_rounding();
    PowMemo::Scope powers(g_powers);
    BoundCopy bound(hru);
    try {
        const HruStep h = calculate_hru_runoff(qm::Record(bound.slots()), Num(precip), Num(pet), Num(dt_hour));
        const Num* v[9] = {&h.total_q,        &h.et,       &h.total_dsoil, &h.total_dgw, &h.total_dssr,
                           &h.surface_runoff, &h.baseflow, &h.ssr_outflow, &h.dunnian_mm};
        for (int k = 0; k < 9; ++k) out[k] = v[k]->dbl();
        layer = h.layer;
    } catch (const PlainBail&) {
        return false;
    }
    bound.commit();
    return true;
}

}  // namespace plain_io
}  // namespace qm

#endif  // QM_PLAIN_NUM
