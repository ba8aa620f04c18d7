// The array engine's plain-double path.
//
// A run takes it when every number that the computations use in arithmetic
// is an exact Python float, or an int that every use of its field takes as
// the equal double, and every other int is one they use as a code, count or
// index (plain_fields says which field is which), whatever steps it runs and
// whatever state it starts from; then the same kernel
// sources, built over a Num that is a double (engine/plain/run.cpp), step
// the basin with the interpreter lock released, and the results are the
// Num path's bit for bit. Any other run, and any run that meets a case the
// plain build leaves to the interpreter (an error, an unusual power), is
// made by the Num path, which stays as it is.
//
// `plain_prepare` and `plain_run` are templates over the engine's own basin
// and visit types, so the engine calls each at one point.
#pragma once

#include "engine/routing_io.hpp"
#include "py/plain_io.hpp"
#include "py/record.hpp"

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

QM_BEGIN_NAMESPACE

// What the plain path keeps of a prepared basin.
struct PlainBasin {
    std::string unavailable;  // why every run of the basin takes the Num path ("" if none need to)
    std::deque<plain_io::Series> series;  // the basin's series as doubles, in the basin's order
    std::vector<char> series_ok;          // ... holding floats only
    std::unordered_map<const void*, size_t> series_at;  // a series of the basin -> its position
    std::vector<double> pet, flags;
    std::vector<double> temps;  // air temperature per step, for the snow stores (empty: none)
    std::vector<plain_io::Visit> visits;
    // The prepared records as plain values, and the observation and diversion
    // series of the prepared channel records, when the plain path can hold
    // them (`prepared_ok`); a run without overrides starts from them.
    bool prepared_ok = false;
    std::shared_ptr<const std::vector<plain_io::Record>> chans;
    std::vector<plain_io::Record> hrus;
    std::vector<const plain_io::Series*> observed, diverted;
    std::vector<long long> nodes;
    long long n_steps = 0;
    size_t n_cols = 0;
    double chan_type_default = 9.0;
    bool compensated_sum = false;

    // The plain copy of a series of the basin; NULL (with `why`) when it holds other values.
    const plain_io::Series* plain_series(const void* series, std::string& why) const;
    void refuse(const std::string& why) {
        if (unavailable.empty()) unavailable = why;
    }
};

// Helpers, with the interpreter.
bool plain_floats(const std::vector<Num>& in, plain_io::Series& out);  // false: a value is not a float
bool plain_code(const Num& v, double& out);  // an int or float compared or converted exactly
// A record as plain values; false (with `why`) when a field holds a value
// the plain build cannot hold with Python's semantics.
bool plain_record(const Slots& s, plain_io::Record& r, const std::string& who, std::string& why);
// Records as plain values; false (with `why`) at the first that cannot be.
bool plain_records(const std::vector<Slots>& in, std::vector<plain_io::Record>& out, const std::string& who,
                   std::string& why);
// The HRU's end state written back as the Num path would have written it.
void plain_write_back(const plain_io::Record& r, Slots& s);
// Runs with the interpreter lock released; true when done, false (with
// `why`) when the run is to be made by the Num path. A KeyboardInterrupt
// (or another error of a signal handler) is raised as PyErrorSet.
bool plain_execute(plain_io::Run& run, std::string& why);
// Notes the path the calling thread's last run took; see last_run_path.
void plain_note(bool plain, const std::string& reason);
// Notes a number field that held an int the plain path cannot take as its
// double, and `_engine._take_int_fields()`: the fields so noted by the
// calling thread since it last took them, in the order first met.
void plain_int_field(const char* name);
Ref plain_take_int_fields();
void plain_forget_int_fields();
// `_engine.last_run_path()`: ("plain", None) or ("num", reason) for the
// calling thread's most recent run.
Ref plain_last_run_path();
// Process-wide switch of the plain path (for comparisons and tests);
// returns the previous setting.
bool plain_enable(bool on);
bool plain_enabled();

// The observation and diversion series of `visits` (their channel records'
// columns) as plain series; false (with `why`) when one holds other values.
template <class Visit>
bool plain_columns(const PlainBasin& p, const std::vector<Visit>& visits, std::vector<const plain_io::Series*>& observed,
                   std::vector<const plain_io::Series*>& diverted, std::string& why) {
    observed.assign(visits.size(), nullptr);
    diverted.assign(visits.size(), nullptr);
    for (size_t k = 0; k < visits.size(); ++k) {
        if (visits[k].observed && !(observed[k] = p.plain_series(visits[k].observed, why))) {
            why = "an observed release series" + why;
            return false;
        }
        if (visits[k].diverted && !(diverted[k] = p.plain_series(visits[k].diverted, why))) {
            why = "a diversion series" + why;
            return false;
        }
    }
    return true;
}

// The basin as the plain path holds it; `b.prepared_visits` are the visits
// of the prepared channel records.
template <class Basin>
std::unique_ptr<PlainBasin> plain_prepare(const Basin& b) {
    auto pb = std::make_unique<PlainBasin>();
    PlainBasin& p = *pb;
    p.compensated_sum = py_sum_compensates();
    p.n_steps = static_cast<long long>(b.n_steps);
    p.n_cols = b.n_cols;
    for (auto n : b.nodes) p.nodes.push_back(static_cast<long long>(n));
    if (!plain_code(b.chan_type_default, p.chan_type_default)) p.refuse("the default channel type is not a plain number");
    for (const auto& s : b.series) {
        p.series_at.emplace(static_cast<const void*>(&s), p.series.size());
        p.series.emplace_back();
        p.series_ok.push_back(plain_floats(s, p.series.back()) ? 1 : 0);
    }
    if (!plain_floats(b.pet, p.pet)) p.refuse("a potential evapotranspiration is not a float");
    // Temperatures that are not all floats are not kept: a snow store's run
    // is then left to the Num path.
    if (!plain_floats(b.temps, p.temps)) p.temps.clear();
    for (const Num& f : b.flags) {
        p.flags.push_back(0.0);
        if (!plain_code(f, p.flags.back())) p.refuse("a route flag is not a plain number");
    }
    for (const auto& v : b.visits) {
        plain_io::Visit pv;
        pv.index = p.visits.size();
        pv.st = v.st;
        pv.chan = v.chan;
        pv.hru = v.hru;
        pv.col = v.col;
        std::string why;
        if (v.precip && !(pv.precip = p.plain_series(v.precip, why))) p.refuse("a precipitation series" + why);
        if (v.pet && !(pv.pet = p.plain_series(v.pet, why))) p.refuse("a PET series" + why);
        pv.up.assign(v.up.begin(), v.up.end());
        for (const auto* s : v.sources) {
            const plain_io::Series* ps = nullptr;
            if (s && !(ps = p.plain_series(s, why))) p.refuse("an external inflow series" + why);
            pv.sources.push_back(ps);
        }
        pv.lats.assign(v.lats.begin(), v.lats.end());
        p.visits.push_back(std::move(pv));
    }
    std::string why;
    auto chans = std::make_shared<std::vector<plain_io::Record>>();
    p.prepared_ok = plain_columns(p, b.prepared_visits, p.observed, p.diverted, why) &&
                    plain_records(b.chans, *chans, "a channel record", why) &&
                    plain_records(b.hrus, p.hrus, "an HRU record", why);
    p.chans = std::move(chans);
    plain_forget_int_fields();  // a run that meets them notes them
    return pb;
}

// What a plain run starts from: its visits and channel records, and its HRU
// records, either as Num (`hrus`) or as plain values (`plain_hrus`, a plain
// run's end). `prepared_*`: the records are the prepared ones, whose plain
// form PlainBasin holds already.
template <class Visit>
struct PlainInputs {
    const std::vector<Visit>* visits = nullptr;
    const std::vector<Slots>* chans = nullptr;
    const std::vector<Slots>* hrus = nullptr;
    const std::vector<plain_io::Record>* plain_hrus = nullptr;
    bool prepared_chans = false, prepared_hrus = false;
};

// Fills `run` for the plain path when the run allows it, for every step.
// False (with `why`) when the Num path is to make it.
template <class Visit>
bool plain_setup(const PlainBasin& p, const PlainInputs<Visit>& in, const std::vector<int>& wanted, bool report,
                 plain_io::Run& run, std::string& why) {
    why = p.unavailable;
    if (why.empty() && report) why = "a run with its report";
    if (why.empty() && !plain_enabled()) why = "the plain path is switched off";
    if (!why.empty()) return false;
    run.pet = &p.pet;
    run.flags = &p.flags;
    run.temps = &p.temps;
    run.visits = &p.visits;
    if (in.prepared_chans && p.prepared_ok) {
        run.chans = p.chans;
        run.observed = p.observed;
        run.diverted = p.diverted;
    } else {
        auto own = std::make_shared<std::vector<plain_io::Record>>();
        if (!plain_columns(p, *in.visits, run.observed, run.diverted, why) ||
            !plain_records(*in.chans, *own, "a channel record", why))
            return false;
        run.chans = std::move(own);
    }
    if (in.plain_hrus) run.hrus = *in.plain_hrus;
    else if (in.prepared_hrus && p.prepared_ok) run.hrus = p.hrus;
    else if (!plain_records(*in.hrus, run.hrus, "an HRU record", why)) return false;
    run.nodes = p.nodes;
    run.first = 0;
    run.n_steps = p.n_steps;
    run.n_cols = p.n_cols;
    run.chan_type_default = p.chan_type_default;
    run.compensated_sum = p.compensated_sum;
    run.wanted = wanted;
    return true;
}

// The steps [first, first + n_steps) of a run, from the routing states
// `from` (Num) or `from_plain` (plain values; both NULL: every reach at its start).
struct PlainSpan {
    long long first = 0, n_steps = 0;
    const std::vector<HeldRouting>* from = nullptr;
    const std::vector<plain_io::Routing>* from_plain = nullptr;
};

// The end of a plain run: its HRU records (with what they were written since
// the Num records the plain runs started from: a record taken from a plain
// run's end keeps its dirty mask and added fields, and the run adds its own)
// and routing states.
struct PlainEnd {
    std::vector<plain_io::Record> hrus;
    std::vector<plain_io::Routing> reaches;
};

// Runs the steps of `span` on the plain path when the run allows it
// (plain_setup, and a starting routing state of floats alone). True when
// the arrays (rows of the steps run) and `end` hold the run's results; false
// when the Num path is to make the run. The path taken, or why not, is
// noted for last_run_path; `filled` holds the HRUs whose layer filled.
template <class Visit>
bool plain_run(const PlainBasin& p, const PlainInputs<Visit>& in, const std::vector<int>& wanted,
               const std::vector<double*>& out, bool report, const PlainSpan& span, PlainEnd& end,
               FilledLayers& filled, bool totals = false) {
    std::string why;
    plain_io::Run run;
    std::vector<plain_io::Routing> from;
    if (plain_setup(p, in, wanted, report, run, why)) {
        run.first = span.first;
        run.n_steps = span.n_steps;
        if (span.from_plain) {
            run.routing_in = span.from_plain;
        } else if (span.from) {
            from.resize(span.from->size());
            for (size_t k = 0; why.empty() && k < from.size(); ++k)
                if (!routing_io::to_plain((*span.from)[k], from[k]))
                    why = "the routing state it starts from holds a value other than a float";
            run.routing_in = &from;
        }
        run.routing_out = &end.reaches;
        run.out = out;
        run.totals = totals;
        if (why.empty() && plain_execute(run, why)) {
            end.hrus = std::move(run.hrus);
            filled = std::move(run.filled);
            plain_note(true, "");
            return true;
        }
    }
    plain_note(false, why);
    return false;
}

// What a batch of members keeps of each member's arrays (steps x all
// columns per quantity): the kept columns' series and per-column
// reductions over the steps.
struct MemberKeep {
    enum Reduction { kPeak, kPeakTime, kVolume, kMean };
    size_t n_steps = 0, n_cols = 0;
    std::vector<size_t> cols;                 // the kept columns
    std::vector<double*> series;              // per quantity: members x steps x kept columns (empty: none)
    std::vector<int> reductions;
    std::vector<std::vector<void*>> reduced;  // [quantity][reduction]: members x kept columns
                                              // (int64 for kPeakTime, else float64)
    // Writes member `m` from its arrays `src` (one per quantity), each of
    // steps x n_cols values.
    void keep(size_t m, const std::vector<const double*>& src) const;
    // The same from arrays of steps x the kept columns, in the order of `cols`.
    void keep_kept(size_t m, const std::vector<const double*>& src) const;
    // Whether no column is kept twice (then a run can write the kept columns alone).
    bool cols_distinct() const;

private:
    // Column c of the kept ones is at a[i * stride + place(c)].
    void keep_from(size_t m, const std::vector<const double*>& src, size_t stride, bool kept_only) const;
};

// The members of one call on the plain path, run on up to `threads`
// threads with the interpreter lock released, each kept through `keep`.
// The calling thread hands the members over in batches (`add`, with the
// lock held, while the other threads run the batches handed over before)
// and takes each batch back in turn (`wait`, which runs members on the
// calling thread too until the batch is made): no thread waits for the
// others at the end of a batch, only at the end of the call. A member left
// undone (a bail) is for the Num path. A KeyboardInterrupt (or another
// error of a signal handler) is raised by `wait` as PyErrorSet, a C++
// error of a thread (no memory) as itself; the destructor stops and joins
// the threads.
class PlainMany {
public:
    PlainMany(int threads, size_t members, const MemberKeep& keep);
    ~PlainMany();
    PlainMany(const PlainMany&) = delete;
    PlainMany& operator=(const PlainMany&) = delete;
    // Hands over the runs of a batch (filled by plain_setup, `out` left
    // empty); `member[k]` is the member that runs[k] computes (its place in
    // `keep`). Returns the batch's number, counted from 0.
    size_t add(std::vector<plain_io::Run> runs, std::vector<size_t> member);
    // Waits until every run of batch `k` has run; per run, whether it is done.
    const std::vector<char>& wait(size_t k);
    // The runs of batch `k` (their `filled` layers once `wait(k)` returned).
    const std::vector<plain_io::Run>& runs(size_t k) const;
    // Frees the runs of batch `k`, taken back.
    void release(size_t k);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

QM_END_NAMESPACE
