// The simulation driver: steps a channel network hour by hour.
#pragma once

#include "driver/quantities.hpp"
#include "py/binder.hpp"
#include "py/pyobj.hpp"

#include <string>
#include <vector>

QM_BEGIN_NAMESPACE

// The thirteen arguments of simulate, borrowed, in declaration order.
struct SimulateArgs {
    PyObject *g, *chan_db, *topo_order, *precip, *timestamps, *tmax_by_step, *tmin_by_step,
        *pet_method, *source_by_idx, *resobs_by_idx, *fenhong_by_idx, *chan_type, *route_on_by_step;
};

// Runs the network through its forcing, printing the run report, and
// returns the tuple (records, hru_records).
Ref simulate(const SimulateArgs& a);

// The thirteen parameters of simulate and their defaults, for a function
// of the given name that takes the same arguments.
FixedSignature<13> simulate_signature(const char* name);

// Warns, through the module's `warnings`, with a quellmar.core.LayerFullWarning
// that the infiltration layer of an HRU is full in the step labelled `when`,
// what follows, and how recovery keeps room in it (`recovers`: the HRU has a
// recovery time already). `hru_id` NULL: the record has none, and the HRU is
// named by its reach. The warning's attributes `hru`, `reach` and `time`
// hold the three.
void warn_layer_full(PyObject* hru_id, PyObject* reach, const std::string& when, bool recovers);

struct PyEnv;

// The routing state of a reach in simulate: node areas a list, the lag
// history a bounded deque.
using PyRouting = RoutingState<Ref, Ref>;

// Per-reach state of a run, one entry per key of the channel table.
struct PyReach {
    PyRouting routing;
    // The lists of the HRU series record of the name last seen (the name
    // object is read again every step; a different one is looked up anew).
    Ref series_name;
    PyObject* series[1 + quantities::kShared] = {};  // ts, then the shared quantities
};

class Simulation {
public:
    explicit Simulation(const SimulateArgs& a) : a_(a) {}
    // Set-up (PET method, per-reach state, the reservoir-observation
    // warning, the number of steps), the report header, the steps.
    Ref run();

    // Set-up alone, in the same order and with the same errors.
    void setup();
    Py_ssize_t n_steps() const noexcept { return n_steps_; }
    // Potential evapotranspiration of step i (its timestamp `ts`), mm.
    // With the method "series" every HRU reads its gauge's series instead,
    // and this is 0.0.
    Num step_pet(Py_ssize_t i, PyObject* ts);
    // Air temperature of step i, degC, as the Hamon method takes it: the mean
    // of the step's tmax and tmin when both series are given (and not
    // empty), the global `tavg_c` (default 15.0) otherwise. Formed at the
    // first request of a step (a snow store's), whatever the PET method.
    Num step_temperature(Py_ssize_t i);
    // Whether the method is "series": the PET of an HRU at step i is item i
    // of precip["pet[<hru_psta>]"], mm per step.
    bool pet_from_series() const noexcept { return pet_series_; }
    // The PET series of an HRU's gauge under the method "series" (a
    // ValueError naming the gauge when precip has none).
    Ref pet_series_of(const Record& hru);
    // Node counts of the kinematic-wave area lists, in channel-table order.
    std::vector<Py_ssize_t> node_counts() const;
    // The report header (four lines) and its pieces.
    std::string header() const;
    static std::string step_label(PyObject* ts);
    static std::string balance_item(PyObject* name, const Num& bal);
    // abs(bal), and the balance item of a name whose text is `name_text`
    // appended to `out`: balance_item in two parts.
    static Num balance_magnitude(const Num& bal);
    static void balance_item_to(std::string& out, const std::string& name_text, const Num& bal, const Num& mag);
    static constexpr int kLabelWidth = 20;  // width of the timestamp column
    // strftime format of a step's time in the report (quellmar.core.TIME_LABEL_FORMAT).
    static constexpr const char* kTimeLabelFormat = "%Y-%m-%d %H:%M";
    // The observation and diversion mappings ({} for None).
    PyObject* resobs() const noexcept { return resobs_.get(); }
    PyObject* fenhong() const noexcept { return fenhong_.get(); }

private:
    void settle_pet_method();
    void build_reach_state();
    void check_reservoir_observations();
    void print_header();
    std::string column_header() const;
    void run_step(Py_ssize_t i, PyObject* ts);
    void reach_step(Py_ssize_t i, PyObject* ts, PyObject* cid, PyObject* step);
    void reach_step_body(Py_ssize_t i, PyObject* ts, PyObject* cid, PyObject* step);
    PyReach& state_of(PyObject* cid);
    // The balance summary of the step, appended to the report line.
    void balance_summary(PyObject* step);

    // What a reach step reads and records on the Python side.
    friend struct PyEnv;  // the Python side of a reach step (simulate.cpp)
    Num precip_of(const Record& hru, Py_ssize_t i);
    Num pet_of(const Record& hru, Py_ssize_t i);
    Num upstream_inflow(PyObject* chan);
    Num external_inflow(const Record& chan, Py_ssize_t i);
    Num route_flag_of(Py_ssize_t i);
    Num series_value(PyObject* by_idx, const Num& col, Py_ssize_t i);
    void append_series(PyReach& st, PyObject* chan, const ReachOut& o);
    // An HRU whose infiltration layer was found full: the first step of
    // each HRU record in the run, in step order.
    struct Filled {
        Ref hru, reach, ts;
        bool recovers;
    };
    std::vector<Filled> filled_;
    void note_layer_full(PyObject* hru, PyObject* reach, bool recovers);
    void warn_filled();
    // The objects of the current reach's values that the HRU series record
    // and the reach result share (the quantities with a series key).
    Ref shared_[quantities::kShared];

    const SimulateArgs& a_;
    bool hamon_ = false;
    bool pet_series_ = false;
    Ref hamon_monthly_, epan_depth_monthly_, epan_coef_monthly_;
    bool use_step_temp_ = false;
    Num fallback_tavg_ = 15.0;
    // The air temperature of the snow stores: settled at its first request.
    bool temp_settled_ = false, temp_from_series_ = false;
    Num temp_fallback_ = 15.0;
    Py_ssize_t temp_step_ = -1;  // the step whose temperature temp_ holds
    Num temp_;
    Py_ssize_t n_steps_ = 0;
    Ref index_of_;                 // reach id -> position in state_
    std::vector<PyReach> state_;
    Ref resobs_, fenhong_;          // the observation and diversion mappings ({} for None)
    Ref records_, hru_records_;
    Ref zeros_;                     // default series of a gauge that is not in precip
    Ref deque_;
    Num cur_pet_;                   // potential evapotranspiration of the current step
    PyObject* cur_ts_ = nullptr;    // timestamp of the current step (borrowed)
    Num chan_type_default_;         // type of reaches without a chan_type field
    std::string line_;              // report text of the current step not yet written
    // Text of the name at each place of the balance summary, kept with the
    // name object it was made from.
    struct NameText {
        Ref name;
        std::string text;
    };
    std::vector<NameText> names_;
    const std::string& name_text(size_t k, PyObject* name);
    Ref result_template_;           // the keys of a reach result, in order
    Ref result_template();
    void flush_line();
};



QM_END_NAMESPACE
