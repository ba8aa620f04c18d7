// The array engine's runs of many members: each member a run of the basin
// with its own overrides, made in batches on the plain-double path with the
// interpreter lock released (on up to `threads` threads), the members it
// leaves made as single runs; per member, the kept columns' series and
// their reductions over the steps.
#include "engine/basin.hpp"

#include "driver/quantities.hpp"
#include "driver/report.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

QM_BEGIN_NAMESPACE

namespace {

const char* const kReductions[] = {"peak", "peak_time", "volume", "mean"};  // MemberKeep::Reduction order

// A float64 (or int64) array of `cells` values in a new bytearray.
double* new_array(size_t cells, Ref& holder) {
    holder = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cells * 8)));
    return reinterpret_cast<double*>(PyByteArray_AsString(holder.get()));
}

// Members set up one batch at a time: the plain runs of a batch hold their
// own records, so the memory of a call stays that of two batches.
constexpr size_t kBatch = 64;

// The kept columns and the reductions asked for, checked.
void parse_keep(const Basin& b, PyObject* columns, PyObject* reductions, MemberKeep& keep) {
    keep.n_steps = static_cast<size_t>(b.n_steps);
    keep.n_cols = b.n_cols;
    Ref it = Ref::steal(PyObject_GetIter(columns));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref c = Ref::steal(raw);
        const Py_ssize_t col = PyLong_AsSsize_t(c.get());
        if (col == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (col < 0 || static_cast<size_t>(col) >= b.n_cols) raise(PyExc_IndexError, "column out of range");
        keep.cols.push_back(static_cast<size_t>(col));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    Ref rit = Ref::steal(PyObject_GetIter(reductions));
    while (PyObject* raw = PyIter_Next(rit.get())) {
        Ref r = Ref::steal(raw);
        int found = -1;
        for (int k = 0; k < 4; ++k)
            if (PyUnicode_Check(r.get()) && PyUnicode_CompareWithASCIIString(r.get(), kReductions[k]) == 0) found = k;
        if (found < 0) {
            std::string msg = "unknown reduction " + repr_of(r.get());
            raise(PyExc_ValueError, msg.c_str());
        }
        keep.reductions.push_back(found);
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
}

// Per member: (HRU overrides, channel overrides).
std::vector<std::pair<Ref, Ref>> member_overrides(PyObject* members) {
    Ref list = Ref::steal(PySequence_List(members));
    if (!list) throw PyErrorSet{};
    const size_t n = static_cast<size_t>(PyList_Size(list.get()));
    std::vector<std::pair<Ref, Ref>> overrides;
    for (size_t m = 0; m < n; ++m) {
        std::vector<Ref> pair = unpack(PyList_GetItem(list.get(), static_cast<Py_ssize_t>(m)), 2);
        overrides.emplace_back(pair[0], pair[1]);
    }
    return overrides;
}

// The result arrays, also pointed to by `keep`: quantity -> members x steps
// x kept columns; (quantity, reduction) -> members x kept columns.
Ref result_arrays(const std::vector<int>& wanted, size_t n, bool series, MemberKeep& keep) {
    Ref result = Ref::steal(PyDict_New());
    const size_t nk = keep.cols.size();
    for (int q : wanted) {
        Ref name = Ref::steal(PyUnicode_FromString(quantities::kTable[q].name));
        if (series) {
            Ref arr;
            keep.series.push_back(new_array(n * keep.n_steps * nk, arr));
            check_rc(PyDict_SetItem(result.get(), name.get(), arr.get()));
        }
        keep.reduced.emplace_back();
        for (int r : keep.reductions) {
            Ref arr;
            keep.reduced.back().push_back(new_array(n * nk, arr));
            Ref rname = Ref::steal(PyUnicode_FromString(kReductions[r]));
            Ref key = make_tuple(name, rname);
            check_rc(PyDict_SetItem(result.get(), key.get(), arr.get()));
        }
    }
    return result;
}

// The pending error is member `m`'s: its exception gets the attribute
// `member` (the member's index), its type and message stay as they are.
// A KeyboardInterrupt (or another error that is not an Exception) is no
// member's failure and stays as it is.
void tag_member(size_t m) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        PyObject* index = PyLong_FromSize_t(m);
        if (!index || PyObject_SetAttrString(value, "member", index) < 0) PyErr_Clear();
        Py_XDECREF(index);
    }
    PyErr_Restore(type, value, tb);
}

// The plain run of member `m` (its records with its overrides), or false
// when the plain path cannot make it.
bool member_plain_run(const Basin& b, const std::pair<Ref, Ref>& over, const std::vector<int>& wanted,
                      plain_io::Run& run) {
    PlainInputs<Visit> in;
    in.chans = &b.chans;
    in.visits = &b.prepared_visits;
    in.hrus = &b.hrus;
    in.prepared_chans = in.prepared_hrus = true;
    std::vector<Slots> chans, hrus;
    std::vector<Visit> visits;
    if (has_overrides(over.first.get())) {
        hrus = b.hrus;
        apply_overrides(hrus, over.first.get(), true);
        in.hrus = &hrus;
        in.prepared_hrus = false;
    }
    if (has_overrides(over.second.get())) {
        chans = b.chans;
        apply_overrides(chans, over.second.get(), false);
        visits = run_visits(b, chans);
        in.chans = &chans;
        in.visits = &visits;
        in.prepared_chans = false;
    }
    std::string why;
    return plain_setup(*b.plain, in, wanted, false, run, why);
}

// The members of a batch, [start, end): their plain runs (handed over to
// the threads), the members the plain path leaves (inputs it cannot hold, a
// case for the interpreter) and an override refused at a member, which
// ends the batch there.
struct MemberBatch {
    size_t start = 0, end = 0;
    size_t handle = 0;  // the batch's number in the PlainMany
    std::vector<size_t> run_member;  // the member of each plain run
    std::vector<size_t> by_num;
    DeferredError refused;
};

void set_up_batch(const Basin& b, const std::vector<int>& wanted, const std::vector<std::pair<Ref, Ref>>& overrides,
                  MemberBatch& batch, PlainMany& pool) {
    std::vector<plain_io::Run> runs;
    std::vector<size_t>& run_member = batch.run_member;
    for (size_t m = batch.start; m < batch.end; ++m) {
        try {
            plain_io::Run run;
            if (member_plain_run(b, overrides[m], wanted, run)) {
                runs.push_back(std::move(run));
                run_member.push_back(m);
            } else {
                batch.by_num.push_back(m);
            }
        } catch (const PyErrorSet&) {
            tag_member(m);
            batch.refused.take();
            break;
        }
    }
    batch.handle = pool.add(std::move(runs), run_member);
}

// Takes back a batch whose plain runs were handed over: the members that
// the plain path left, or that left it, run as single runs, which give
// their bits or raise their errors; an override refused at member k is
// raised after the members before it, as a loop of single runs would meet
// it. Returns whether every member took the plain path.
bool finish_batch(PyObject* capsule, const Basin& b, PyObject* quantities, const std::vector<int>& wanted,
                  const std::vector<std::pair<Ref, Ref>>& overrides, MemberBatch& batch, PlainMany& pool,
                  const MemberKeep& keep) {
    const std::vector<char>& done = pool.wait(batch.handle);
    const std::vector<plain_io::Run>& runs = pool.runs(batch.handle);
    std::vector<size_t>& by_num = batch.by_num;
    for (size_t k = 0; k < runs.size(); ++k) {
        if (!done[k]) by_num.push_back(batch.run_member[k]);
        else warn_filled(b, runs[k].filled);
    }
    std::sort(by_num.begin(), by_num.end());
    for (size_t m : by_num) {
        Ref made;
        try {
            made = engine_run(capsule, quantities, overrides[m].first.get(), overrides[m].second.get(), false,
                              Py_None, -1, -1, false);
        } catch (const PyErrorSet&) {
            tag_member(m);
            throw;
        }
        PyObject* arrays = PyTuple_GetItem(made.get(), 0);
        std::vector<const double*> src;
        for (int q : wanted) {
            PyObject* a = check(PyDict_GetItemString(arrays, quantities::kTable[q].name));
            src.push_back(reinterpret_cast<const double*>(PyByteArray_AsString(a)));
        }
        keep.keep(m, src);
    }
    if (batch.refused) batch.refused.raise();
    pool.release(batch.handle);
    return by_num.empty();
}

}  // namespace

Ref engine_run_many(PyObject* capsule, PyObject* quantities, PyObject* members, PyObject* columns,
                    PyObject* reductions, bool series, int threads) {
    const Basin& b = *basin_of(capsule);
    require_own_functions();
    const std::vector<int> wanted = wanted_of(quantities);
    MemberKeep keep;
    parse_keep(b, columns, reductions, keep);
    const std::vector<std::pair<Ref, Ref>> overrides = member_overrides(members);
    const size_t n = overrides.size();
    Ref result = result_arrays(wanted, n, series, keep);
    // Batch k + 1 is set up (with the interpreter lock) while the threads
    // run batch k, and every member of a batch is kept before the next is
    // taken back: the warnings and errors come in member order, and at most
    // two batches of runs are held at a time.
    PlainMany pool(threads, n, keep);
    std::deque<MemberBatch> ahead;
    size_t next = 0;
    auto set_up_next = [&] {
        if (next >= n || (!ahead.empty() && ahead.back().refused)) return;  // nothing is run after a refusal
        MemberBatch& batch = ahead.emplace_back();
        batch.start = next;
        batch.end = next = std::min(n, next + kBatch);
        set_up_batch(b, wanted, overrides, batch, pool);
    };
    set_up_next();
    bool all_plain = true;
    while (!ahead.empty()) {
        set_up_next();
        if (!finish_batch(capsule, b, quantities, wanted, overrides, ahead.front(), pool, keep)) all_plain = false;
        ahead.pop_front();
    }
    if (all_plain && n) plain_note(true, "");
    return result;
}

QM_END_NAMESPACE
