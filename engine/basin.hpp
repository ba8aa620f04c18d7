// The array engine's own types and the helpers its parts share: a prepared
// basin (records and series copied into C++), the visits of its reaches,
// and the end records of a run. Used by engine/*.cpp only.
#pragma once

#include "engine/engine.hpp"
#include "engine/plain.hpp"

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

QM_BEGIN_NAMESPACE

// One reach of the topological order: the positions of its routing state,
// records and output column, and the series it reads.
struct Visit {
    size_t st = 0, chan = 0, hru = 0, col = 0;
    const std::vector<Num>* precip = nullptr;
    const std::vector<Num>* pet = nullptr;  // the gauge's PET series (method "series")
    std::vector<size_t> up;
    std::vector<const std::vector<Num>*> sources;
    std::vector<size_t> lats;
    bool label_here = false, summary_here = false;
    // Resolved at the start of each run (they depend on channel fields).
    const std::vector<Num>* observed = nullptr;
    const std::vector<Num>* diverted = nullptr;
};

// A prepared basin: what every run of it starts from.
struct Basin {
    std::vector<Slots> chans, hrus;    // the records, as prepared
    std::vector<Ref> chan_objs, hru_objs;
    // Each HRU record as it was at prepare (lists copied): the base of the
    // end states a run reports, whatever the caller does to its dicts later.
    std::vector<Ref> hru_snaps;
    Ref chan_index, hru_index;         // id(record) -> position
    std::deque<std::vector<Num>> series;  // a deque: visits keep pointers into it
    // What the plain path holds as doubles (the series of floats, the PET of
    // every step and, when all are ints, the route flags) is kept once, as
    // doubles: the Num copies are let go after prepare and made again from
    // the doubles (the same values) when a run over Num first needs them.
    bool num_series_released = false;
    bool flags_released = false;
    // While the basin is prepared: id(series object) -> position, and the
    // series objects, held so that no address in the index is reused by
    // another object. Both are let go when prepare is done.
    Ref series_index;
    std::vector<Ref> series_objs;
    std::vector<Num> pet, flags;       // per step
    // The air temperature of every step, for the snow stores: empty when it
    // could not be formed for a basin without one (engine/prepare.cpp).
    std::vector<Num> temps;
    std::vector<Visit> visits;
    std::vector<Visit> prepared_visits;  // with the series of the prepared channel records' columns
    std::vector<Py_ssize_t> nodes;     // node counts per channel-table key
    // For the place of a failure: the reach id of every column, each visit's
    // reach name, the time of every step.
    std::vector<Ref> col_ids, visit_names, times;
    std::vector<Ref> state_keys;       // the channel-table key of every reach state
    Py_ssize_t n_steps = 0;
    size_t n_cols = 0;
    Num chan_type_default;
    // The column mappings as prepared: column key (k - 1) -> series position.
    Ref resobs, fenhong;
    // Run report pieces.
    std::string header;
    // The time label of every step; empty when every timestamp is an exact
    // datetime.datetime, whose label (its strftime) is then made from `times`
    // when a report is written.
    std::vector<std::string> labels;
    bool labels_from_times = false;
    std::vector<std::pair<std::string, size_t>> summary;  // name text, column
    // A summary due before every reach of the order has been visited in the
    // step (a repeated id) makes simulate's report fail; such a report is
    // left to simulate.
    bool report_unsupported = false;
    std::unique_ptr<PlainBasin> plain;  // the plain-double path's copy (engine/plain.hpp)
};

// The state of a basin between two steps: its HRU records and, when the run
// kept it, the routing state of every reach, with the step to run next.
//
// The end of a plain run is kept as plain values (`plain`): the HRU records,
// with what the plain runs since `num_base` wrote, and the routing states, so
// that a plain run from it takes them as they are. `hrus` and `reaches` are
// made from them when first asked for (num()): `num_base` with those writes,
// as the Num path would have written them, and the routing states as Num.
struct EndRecords {
    std::vector<Slots> hrus;
    Ref basin;
    bool routing = false;
    Py_ssize_t next_step = 0;
    std::vector<HeldRouting> reaches;
    std::unique_ptr<PlainEnd> plain;
    std::shared_ptr<const std::vector<Slots>> num_base;
    bool num_made = true;

    // The records and routing states as Num (made from `plain` once).
    EndRecords& num();
};

// The basin of a capsule made by engine_prepare.
Basin* basin_of(PyObject* capsule);
// The end records of a capsule made by a run or by engine_state_import.
EndRecords* end_records(PyObject* capsule);
// A capsule that owns `end`.
Ref end_capsule(std::unique_ptr<EndRecords> end);

// Raises FastPathError: `why`, and that the engine takes plain values only.
[[noreturn]] void not_fast(const std::string& why);
std::string type_name(PyObject* o);
// A value the engine holds by value: an int or a float (not an object).
inline bool is_plain_value(const Num& v) { return !v.is_obj(); }
// FastPathError unless every module function a run calls is the module's own.
void require_own_functions();
// A report write, after which the module's functions are checked again.
void report_write_checked(const std::string& text);
// Loads a record (a dict) into slots, checking the fields read as numbers.
void load_record(Slots& s, PyObject* rec, bool is_hru, const std::string& who);
// Before a run over Num: the series let go after prepare, made again.
void hold_num_series(const Basin& b);
// The visits of a run, with the observation and diversion series of each
// reach (its column fields may be overridden).
std::vector<Visit> run_visits(const Basin& b, std::vector<Slots>& chans);
// Whether a sequence of overrides holds any.
bool has_overrides(PyObject* overrides);
// Applies overrides given as a sequence of (field, position or None, value).
void apply_overrides(std::vector<Slots>& recs, PyObject* overrides, bool is_hru);
// The quantities to keep, as indices of the quantity table.
std::vector<int> wanted_of(PyObject* quantities);
// Warns of each HRU of a run whose infiltration layer filled (see warn_layer_full).
void warn_filled(const Basin& b, const FilledLayers& filled);

QM_END_NAMESPACE
