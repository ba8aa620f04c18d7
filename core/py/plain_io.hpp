// What passes between the array engine and its plain-double build: records,
// series and the network of one run as plain values, nothing that belongs
// to either build's number type. The engine (with the interpreter) fills a
// Run; `compute`, compiled over the plain Num, steps it without touching a
// Python object.
#pragma once

#include "driver/filled_layers.hpp"
#include "py/plain_fields.hpp"
#include "runoff/layer_room.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qm {
namespace plain_io {

constexpr int kSlots = plain_fields::kCount;

using Series = std::vector<double>;

// A record: the value of each field it has, at the field's slot.
struct Record {
    double v[kSlots] = {};
    plain_fields::FieldMask present;
    std::vector<double> profile[2];  // ofp_h, ofp_q, when present
    // Filled after a run: the fields it wrote, and those it added in the
    // order of their first write.
    plain_fields::FieldMask dirty;
    std::uint8_t added[kSlots] = {};
    int n_added = 0;
};

// One reach of the topological order (the `index`-th).
struct Visit {
    std::size_t index = 0, st = 0, chan = 0, hru = 0, col = 0;
    const Series* precip = nullptr;        // none: no series for the gauge (0.0)
    const Series* pet = nullptr;           // the gauge's PET series (method "series"), else none
    std::vector<std::size_t> up;           // states of the upstream reaches
    std::vector<const Series*> sources;    // external inflows; none: a missing source
    std::vector<std::size_t> lats;         // lateral HRUs
};

// The routing state of one reach (reach.hpp's RoutingState) as plain
// values: its numbers in the order of RoutingState::each_part (S, outflow,
// I_prev, O_prev), the kinematic-wave node areas and the lag history,
// oldest first; and the Muskingum-Cunge K and X with the five numbers they
// were derived from, which a run reuses while those are the same bits.
struct Routing {
    double number[4] = {};
    std::vector<double> profile, history;
    std::size_t history_capacity = 0;  // the most values the history keeps
    bool mc_valid = false;
    double mc_in[5] = {}, mc_out[2] = {};
};

struct Run {
    const std::vector<double>* pet = nullptr;    // per step
    const std::vector<double>* flags = nullptr;  // route flags, per step
    const std::vector<double>* temps = nullptr;  // air temperature per step (empty: none kept)
    const std::vector<Visit>* visits = nullptr;
    // Per visit: the reservoir release and the diversion series of its
    // channel record, if any (they depend on fields an override may set).
    std::vector<const Series*> observed, diverted;
    // The channel records (the prepared ones, or this run's own with its
    // overrides) and the HRU records: their start values, and the HRUs' end
    // state after the run.
    std::shared_ptr<const std::vector<Record>> chans;
    std::vector<Record> hrus;
    std::vector<long long> nodes;     // kinematic-wave node counts, by reach state
    long long first = 0;    // the first step run (an index into the series)
    long long n_steps = 0;  // how many steps, from `first`
    std::size_t n_cols = 0;
    // The routing states to start from (NULL: every reach at its start), and
    // where to keep them at the end of the run (NULL: not kept).
    const std::vector<Routing>* routing_in = nullptr;
    std::vector<Routing>* routing_out = nullptr;
    double chan_type_default = 9.0;
    bool compensated_sum = false;     // the running interpreter's float sum compensates
    std::vector<int> wanted;          // quantity indices, each filling out[k] (steps run x columns)
    std::vector<double*> out;
    // Each quantity summed over the steps into one row of out[k], which
    // holds zeros at the start (chan_held: its value at the end).
    bool totals = false;
    // Where each column goes in a row of out[k]: empty, every column in its
    // place (rows of n_cols values); else out_col[c] is the place of column c
    // (-1: not kept) in rows of out_stride values.
    std::vector<std::ptrdiff_t> out_col;
    std::size_t out_stride = 0;
    // Called between steps about every `tick_every` reach-steps; false stops the run.
    bool (*tick)(void*) = nullptr;
    void* tick_arg = nullptr;
    long long tick_every = 1 << 16;
    // The HRUs whose infiltration layer the run found full.
    FilledLayers filled;
};

enum class Status { Done, Bail, Stopped };

struct Outcome {
    Status status = Status::Done;
    long long step = 0;      // where a bail happened
    std::size_t visit = 0;
};

// Steps the run (defined by the plain build).
Outcome compute(Run& run);

// One step of an HRU's water balance with no overland plane (defined by the
// plain build): `hru` holds the record's fields and, when the step is done,
// its values after the step with the fields written; `out` the step's nine
// depths in the order of HruStep and `layer` its HruStep::layer. False when
// the step meets a case the plain build leaves to the interpreter (an error,
// an unusual power): `hru` is then as it was.
bool hru_step(Record& hru, double precip, double pet, double dt_hour, double out[9], LayerRoom& layer);

}  // namespace plain_io
}  // namespace qm
