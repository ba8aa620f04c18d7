// Exported simulation driver.
#include "driver/simulate.hpp"
#include "exports.hpp"

namespace qm {
namespace {

// Publishes the network simulation to Python as a single callable. The macro below registers the
// entry point during static initialisation; each later call binds its Python arguments through
// this signature into an array, packs them into SimulateArgs and runs simulate. Names and defaults
// come from simulate_signature, while the help text spells them out again, so a changed default
// has to be edited in both places.
FixedSignature sig_simulate = simulate_signature("simulate");

// The braces fill SimulateArgs by position, and its thirteen members share one pointer type, so a
// swapped pair would still compile: a[7] must stay pet_method and a[11] chan_type. The struct has
// to outlive the run because Simulation keeps a reference to it, not a copy.
QM_EXPORT(simulate, sig_simulate,
          "simulate(g, chan_db, topo_order, precip, timestamps=None, tmax_by_step=None, "
          "tmin_by_step=None, pet_method='epan', source_by_idx=None, resobs_by_idx=None, "
          "fenhong_by_idx=None, chan_type=9, route_on_by_step=None)\n--\n\n"
          "Run a channel network hour by hour through its forcing.\n\n"
          "g: global record (the monthly PET tables). chan_db: reach id -> channel record.\n"
          "topo_order: reach ids, upstream reaches first. precip: gauge key -> per-step\n"
          "precipitation, mm. timestamps: one date-time per step (its length is the number\n"
          "of steps). tmax_by_step / tmin_by_step: per-step air temperature, degC (Hamon\n"
          "only). pet_method: 'epan', 'hamon' or 'series' (each HRU's PET, mm per step,\n"
          "is then precip['pet[' + str(hru_psta) + ']'][i]; an HRU's pet_factor, when its\n"
          "record has one, multiplies the PET of any method). source_by_idx / resobs_by_idx /\n"
          "fenhong_by_idx: 0-based column -> per-step external inflow, observed reservoir\n"
          "release and diverted flow, m3/s. chan_type: type of reaches without one (9, the\n"
          "linear reservoir). route_on_by_step: per-step route flags (1 when absent).\n\n"
          "HRU records are advanced in place. Prints the run report on sys.stdout and\n"
          "returns (records, hru_records): one step record per timestamp\n"
          "{'timestamp', 'steps': {reach id: reach result}} and, by reach name, the HRU\n"
          "series lists 'ts', 'q', 'et', 'dsoil', 'dgw', 'dssr', 'outflow'. After the\n"
          "run, each HRU whose infiltration layer a step found full is warned of once with\n"
          "a LayerFullWarning naming the HRU and the first such step.",
          {
              SimulateArgs s{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12]};
              return simulate(s).release();
          })

}  // namespace
}  // namespace qm
