// The engine's side of the plain-double path: what may run over doubles,
// the records and series as plain values, and the run with the interpreter
// lock released. See plain.hpp.
#include "engine/plain.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

QM_BEGIN_NAMESPACE

namespace {

constexpr long long kExactInt = 1LL << 53;  // ints up to here are exact doubles

// Field ids of the engine's records, by plain slot.
const std::vector<int>& slot_ids() {
    static const std::vector<int> ids = [] {
        std::vector<int> v;
        for (const plain_fields::Field& f : plain_fields::kFields) v.push_back(field_id(f.name));
        return v;
    }();
    return ids;
}

// Plain slot of each field id (-1: none), grown as field ids appear.
int slot_of_id(int id) {
    static std::vector<int> slots;
    while (static_cast<int>(slots.size()) <= id)
        slots.push_back(plain_fields::slot_of(field_name(static_cast<int>(slots.size()))));
    return slots[static_cast<size_t>(id)];
}

const char* kind_of(const Num& v) {
    if (v.is_float()) return "a float";
    if (v.is_int()) return "an int";
    return v.is_none() ? "None" : "an object";
}

std::atomic<bool> g_enabled{true};
thread_local bool t_plain = false;
thread_local std::string t_reason = "no run yet";
// Fields met holding an int that sent a run to the Num path, since the
// calling thread last took them (plain_take_int_fields).
thread_local std::vector<std::string> t_int_fields;

// Between steps of a plain run: takes the interpreter lock to let a signal
// handler run (Ctrl-C raises KeyboardInterrupt there), then releases it.
struct Ticker {
    PyThreadState* ts;
    static bool tick(void* p) {
        Ticker& t = *static_cast<Ticker*>(p);
        PyEval_RestoreThread(t.ts);
        const int rc = PyErr_CheckSignals();
        t.ts = PyEval_SaveThread();
        return rc == 0;
    }
};

}  // namespace

const plain_io::Series* PlainBasin::plain_series(const void* s, std::string& why) const {
    auto it = series_at.find(s);
    if (it == series_at.end() || !series_ok[it->second]) {
        why = " holds a value other than a float";
        return nullptr;
    }
    return &series[it->second];
}

bool plain_floats(const std::vector<Num>& in, plain_io::Series& out) {
    out.clear();
    out.reserve(in.size());
    for (const Num& v : in) {
        if (!v.is_float()) return false;
        out.push_back(v.dbl());
    }
    return true;
}

bool plain_code(const Num& v, double& out) {
    if (v.is_float()) {
        out = v.dbl();
        return true;
    }
    if (v.is_int() && v.lng() >= -kExactInt && v.lng() <= kExactInt) {
        out = static_cast<double>(v.lng());
        return true;
    }
    return false;
}

bool plain_record(const Slots& s, plain_io::Record& r, const std::string& who, std::string& why) {
    using plain_fields::Use;
    Slots& rec = const_cast<Slots&>(s);  // profile() has no const form; nothing is changed
    for (int id : s.order()) {
        const int slot = slot_of_id(id);
        if (slot < 0) continue;  // a field the computations never read
        const Num& v = s.at(id);
        const plain_fields::Field& f = plain_fields::kFields[slot];
        bool ok = true;
        switch (f.use) {
            case Use::Float:
                // An exact float, or an int where every use of the field takes it
                // as its equal double (plain_fields: exact_int).
                if (v.is_int()) {
                    ok = v.lng() >= -f.exact_int && v.lng() <= f.exact_int;
                    r.v[slot] = static_cast<double>(v.lng());
                } else {
                    ok = v.is_float();
                    r.v[slot] = v.dbl();
                }
                break;
            case Use::Code:
                ok = plain_code(v, r.v[slot]);
                break;
            case Use::Truth: {
                int t = 0;
                if (v.is_float()) t = v.dbl() != 0.0;
                else if (v.is_int()) t = v.lng() != 0;
                else if ((t = PyObject_IsTrue(v.obj())) < 0) {
                    PyErr_Clear();  // undecided: the Num path meets it where Python would
                    ok = false;
                }
                r.v[slot] = t ? 1.0 : 0.0;
                break;
            }
            case Use::Profile: {
                const int p = slot == plain_fields::kProfileSlots[1] ? 1 : 0;
                ok = s.is_profile(id);
                for (size_t k = 0; ok && k < rec.profile(id).size(); ++k) {
                    ok = rec.profile(id)[k].is_float();
                    r.profile[p].push_back(rec.profile(id)[k].dbl());
                }
                break;
            }
        }
        if (!ok) {
            why = who + " field '" + f.name + "' holds " +
                  (f.use == Use::Profile ? std::string("a value other than a float") : std::string(kind_of(v)));
            if (f.use == Use::Float && v.is_int()) {
                why += f.exact_int ? " beyond " + std::to_string(f.exact_int) + ", which a double may not hold as its value"
                                   : ", which a double does not give Python's result for";
                plain_int_field(f.name);
            }
            return false;
        }
        r.present.set(slot);
    }
    return true;
}

bool plain_records(const std::vector<Slots>& in, std::vector<plain_io::Record>& out, const std::string& who,
                   std::string& why) {
    out.assign(in.size(), plain_io::Record{});
    for (size_t k = 0; k < in.size(); ++k)
        if (!plain_record(in[k], out[k], who, why)) return false;
    return true;
}

void plain_write_back(const plain_io::Record& r, Slots& s) {
    const std::vector<int>& ids = slot_ids();
    auto put = [&](int slot) {
        const int id = ids[static_cast<size_t>(slot)];
        if (plain_fields::kFields[slot].use == plain_fields::Use::Profile) {
            const std::vector<double>& src = r.profile[slot == plain_fields::kProfileSlots[1] ? 1 : 0];
            s.set_profile(id, std::vector<Num>(src.begin(), src.end()));
        } else {
            s.set(id, Num(r.v[slot]));
        }
    };
    plain_fields::FieldMask rest = r.dirty;
    for (int k = 0; k < r.n_added; ++k) {  // fields the run added, in the order of their first write
        put(r.added[k]);
        rest.reset(r.added[k]);
    }
    rest.each(put);  // then the others it wrote, in slot order
}

bool plain_execute(plain_io::Run& run, std::string& why) {
    Ticker ticker{nullptr};
    run.tick = &Ticker::tick;
    run.tick_arg = &ticker;
    plain_io::Outcome res;
    ticker.ts = PyEval_SaveThread();
    try {
        res = plain_io::compute(run);
    } catch (...) {
        PyEval_RestoreThread(ticker.ts);
        throw;
    }
    PyEval_RestoreThread(ticker.ts);
    switch (res.status) {
        case plain_io::Status::Done:
            return true;
        case plain_io::Status::Stopped:
            plain_note(true, "");
            throw PyErrorSet{};
        case plain_io::Status::Bail:
            break;
    }
    why = "the plain computation left step " + std::to_string(res.step) + ", reach " +
          std::to_string(res.visit) + " of the order, to Python's numbers";
    return false;
}

void plain_note(bool plain, const std::string& reason) {
    t_plain = plain;
    t_reason = reason;
}

void plain_int_field(const char* name) {
    for (const std::string& f : t_int_fields)
        if (f == name) return;
    t_int_fields.emplace_back(name);
}

void plain_forget_int_fields() { t_int_fields.clear(); }

Ref plain_take_int_fields() {
    Ref out = Ref::steal(check(PyTuple_New(static_cast<Py_ssize_t>(t_int_fields.size()))));
    for (size_t k = 0; k < t_int_fields.size(); ++k)
        PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(k), check(PyUnicode_FromString(t_int_fields[k].c_str())));
    t_int_fields.clear();
    return out;
}

bool plain_enable(bool on) { return g_enabled.exchange(on); }
bool plain_enabled() { return g_enabled.load(); }

Ref plain_last_run_path() {
    if (t_plain) {  // the same tuple every time, made once
        static PyObject* const plain = [] {
            Ref name = Ref::steal(check(PyUnicode_InternFromString("plain")));
            return make_tuple(name, Ref::borrow(Py_None)).release();
        }();
        return Ref::borrow(plain);
    }
    Ref path = Ref::steal(PyUnicode_FromString(t_plain ? "plain" : "num"));
    Ref reason = t_plain ? Ref::borrow(Py_None) : Ref::steal(PyUnicode_FromString(t_reason.c_str()));
    return make_tuple(path, reason);
}

namespace {

// NumPy's float64 sum of a strided column: pairwise, in blocks of up to 128
// values, each block over eight running sums, added to the start 0.0
// (numpy.add.reduce along the steps of a (steps x columns) block).
double pairwise_sum(const double* a, size_t n, size_t stride) {
    if (n < 8) {
        double r = 0.0;
        for (size_t i = 0; i < n; ++i) r += a[i * stride];
        return r;
    }
    if (n <= 128) {
        double r[8];
        for (size_t j = 0; j < 8; ++j) r[j] = a[j * stride];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (size_t j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i * stride];
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

}  // namespace

void MemberKeep::keep(size_t m, const std::vector<const double*>& src) const { keep_from(m, src, n_cols, false); }

void MemberKeep::keep_kept(size_t m, const std::vector<const double*>& src) const {
    keep_from(m, src, cols.size(), true);
}

bool MemberKeep::cols_distinct() const {
    std::vector<char> seen(n_cols, 0);
    for (size_t c : cols) {
        if (seen[c]) return false;
        seen[c] = 1;
    }
    return true;
}

void MemberKeep::keep_from(size_t m, const std::vector<const double*>& src, size_t stride, bool kept_only) const {
    const size_t nk = cols.size();
    auto place = [&](size_t c) { return kept_only ? c : cols[c]; };
    for (size_t q = 0; q < src.size(); ++q) {
        const double* a = src[q];
        if (!series.empty()) {
            double* dst = series[q] + m * n_steps * nk;
            for (size_t i = 0; i < n_steps; ++i)
                for (size_t c = 0; c < nk; ++c) dst[i * nk + c] = a[i * stride + place(c)];
        }
        for (size_t r = 0; r < reductions.size(); ++r) {
            for (size_t c = 0; c < nk; ++c) {
                const double* col = a + place(c);
                const size_t at = m * nk + c;
                switch (reductions[r]) {
                    case kPeak: {  // numpy's max: a NaN wins, a later equal value replaces an earlier one
                        double best = std::nan("");
                        if (n_steps) {
                            best = col[0];
                            for (size_t i = 1; i < n_steps && !std::isnan(best); ++i) {
                                const double x = col[i * stride];
                                if (std::isnan(x) || x >= best) best = x;
                            }
                        }
                        static_cast<double*>(reduced[q][r])[at] = best;
                        break;
                    }
                    case kPeakTime: {  // numpy's argmax: the first largest value, or the first NaN
                        std::int64_t where = -1;
                        if (n_steps) {
                            where = 0;
                            double best = col[0];
                            for (size_t i = 1; i < n_steps && !std::isnan(best); ++i) {
                                const double x = col[i * stride];
                                if (x > best || std::isnan(x)) {
                                    best = x;
                                    where = static_cast<std::int64_t>(i);
                                }
                            }
                        }
                        static_cast<std::int64_t*>(reduced[q][r])[at] = where;
                        break;
                    }
                    case kVolume:  // m3 for a flow in m3/s: the hourly sum times 3600 s
                        static_cast<double*>(reduced[q][r])[at] = (0.0 + pairwise_sum(col, n_steps, stride)) * 3600.0;
                        break;
                    default:
                        static_cast<double*>(reduced[q][r])[at] =
                            n_steps ? (0.0 + pairwise_sum(col, n_steps, stride)) / static_cast<double>(n_steps)
                                    : std::nan("");
                        break;
                }
            }
        }
    }
}

namespace {

// Where each column goes in a member's rows when every kept column is kept
// once: the kept columns alone, in the order of `keep.cols` (-1: not kept);
// empty when a column is kept twice (the rows are then whole).
std::vector<std::ptrdiff_t> kept_column_places(const MemberKeep& keep) {
    std::vector<std::ptrdiff_t> out_col;
    if (!keep.cols_distinct()) return out_col;
    out_col.assign(keep.n_cols, -1);
    for (size_t c = 0; c < keep.cols.size(); ++c) out_col[keep.cols[c]] = static_cast<std::ptrdiff_t>(c);
    return out_col;
}

// A worker's arrays for the member it runs (steps x kept columns, or x all
// columns, per quantity), reused from member to member.
struct Scratch {
    std::vector<std::vector<double>> arrays;
    std::vector<const double*> src;

    void fit(size_t quantities, size_t cells) {
        if (arrays.size() == quantities) return;
        arrays.assign(quantities, std::vector<double>(cells));
        src.assign(quantities, nullptr);
    }
};

// A batch handed over: its runs, the member each computes, which are done,
// the next run to take and how many are still to finish.
struct ManyBatch {
    std::vector<plain_io::Run> runs;
    std::vector<size_t> member;
    std::vector<char> done;
    size_t next = 0;     // under the lock
    size_t running = 0;  // taken or not yet taken and not finished, under the lock
    bool released = false;  // taken back by the calling thread
};

}  // namespace

// The threads and the batches of one call. The lock guards the batches'
// counters and the list; a run itself is made without it. The calling
// thread lets signal handlers run between steps (Ctrl-C raises
// KeyboardInterrupt there) and while it waits, and says when to stop; the
// other threads stop when it, or a failure, says so.
struct PlainMany::Impl {
    const MemberKeep& keep;
    const std::vector<std::ptrdiff_t> out_col;
    std::mutex lock;
    std::condition_variable more;     // a batch was handed over, or the threads are to stop
    std::condition_variable finished;  // a batch was made, or a thread stopped
    std::deque<std::unique_ptr<ManyBatch>> batches;  // batch k is batches[k - first]
    size_t first = 0;
    std::atomic<bool> stop{false};
    bool closing = false;  // under the lock
    std::exception_ptr failure;  // under the lock: the first C++ error of a thread
    PyThreadState* ts = nullptr;  // the calling thread's, while the lock is released
    size_t n_threads;
    std::vector<std::thread> pool;
    Scratch scratch;  // the calling thread's

    Impl(int threads, size_t members, const MemberKeep& k)
        : keep(k),
          out_col(kept_column_places(k)),
          n_threads(std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(threads > 0 ? threads : 1), members))) {}

    static bool main_tick(void* p) {
        Impl& c = *static_cast<Impl*>(p);
        PyEval_RestoreThread(c.ts);
        const int rc = PyErr_CheckSignals();
        c.ts = PyEval_SaveThread();
        if (rc != 0) c.stop.store(true);
        return rc == 0 && !c.stop.load();
    }
    static bool worker_tick(void* p) { return !static_cast<Impl*>(p)->stop.load(); }

    // The next run to make, in the order handed over (NULL: none yet).
    ManyBatch* take(size_t& k) {
        for (auto& batch : batches)
            if (batch->next < batch->runs.size()) {
                k = batch->next++;
                return batch.get();
            }
        return nullptr;
    }

    // Makes run `k` of `batch` on thread `w` (0: the calling thread), without the lock.
    void make(ManyBatch& batch, size_t k, size_t w, Scratch& s) {
        plain_io::Run& run = batch.runs[k];
        const bool kept_only = !out_col.empty();
        if (kept_only) {
            run.out_col = out_col;
            run.out_stride = keep.cols.size();
        }
        s.fit(run.wanted.size(), static_cast<size_t>(run.n_steps) * (kept_only ? keep.cols.size() : run.n_cols));
        run.out.clear();
        for (size_t q = 0; q < s.arrays.size(); ++q) {
            run.out.push_back(s.arrays[q].data());
            s.src[q] = s.arrays[q].data();
        }
        run.tick = w == 0 ? &main_tick : &worker_tick;
        run.tick_arg = this;
        const plain_io::Outcome res = plain_io::compute(run);
        run.out.clear();
        run.chans.reset();
        run.hrus = {};
        if (res.status == plain_io::Status::Stopped) stop.store(true);
        if (res.status != plain_io::Status::Done) return;
        if (kept_only)
            keep.keep_kept(batch.member[k], s.src);
        else
            keep.keep(batch.member[k], s.src);
        batch.done[k] = 1;
    }

    // After run `k` of `batch` (made or failed): counts it, under the lock.
    void count(ManyBatch& batch) {
        std::lock_guard<std::mutex> hold(lock);
        if (--batch.running == 0 || stop.load()) finished.notify_all();
    }

    void fail() {
        std::lock_guard<std::mutex> hold(lock);
        if (!failure) failure = std::current_exception();
        stop.store(true);
        finished.notify_all();
        more.notify_all();
    }

    void work(size_t w) {
        Scratch s;
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            size_t k = 0;
            ManyBatch* batch = nullptr;
            more.wait(hold, [&] { return closing || stop.load() || (batch = take(k)) != nullptr; });
            if (!batch) return;
            hold.unlock();
            try {
                make(*batch, k, w, s);
            } catch (...) {
                fail();
            }
            count(*batch);
            hold.lock();
        }
    }
};

PlainMany::PlainMany(int threads, size_t members, const MemberKeep& keep)
    : impl_(std::make_unique<Impl>(threads, members, keep)) {}

PlainMany::~PlainMany() {
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        impl_->closing = true;
        impl_->stop.store(true);
        impl_->more.notify_all();
    }
    // The threads never take the interpreter lock: they are joined with it held.
    for (std::thread& t : impl_->pool) t.join();
}

size_t PlainMany::add(std::vector<plain_io::Run> runs, std::vector<size_t> member) {
    Impl& c = *impl_;
    auto batch = std::make_unique<ManyBatch>();
    batch->done.assign(runs.size(), 0);
    batch->running = runs.size();
    batch->runs = std::move(runs);
    batch->member = std::move(member);
    const bool any = !batch->runs.empty();
    {
        std::lock_guard<std::mutex> hold(c.lock);
        c.batches.push_back(std::move(batch));
        c.more.notify_all();
    }
    if (any)
        while (c.pool.size() + 1 < c.n_threads)  // the threads start with the first runs
            c.pool.emplace_back([&c, w = c.pool.size() + 1] { c.work(w); });
    return c.first + c.batches.size() - 1;
}

const std::vector<char>& PlainMany::wait(size_t k) {
    Impl& c = *impl_;
    ManyBatch& mine = *c.batches[k - c.first];
    c.ts = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> hold(c.lock);
        while (mine.running && !c.stop.load()) {
            size_t j;
            if (ManyBatch* batch = c.take(j)) {
                hold.unlock();
                try {
                    c.make(*batch, j, 0, c.scratch);
                } catch (...) {
                    c.fail();
                }
                c.count(*batch);
                hold.lock();
            } else if (!c.finished.wait_for(hold, std::chrono::milliseconds(20), [&] {
                           return !mine.running || c.stop.load();
                       })) {
                // The others still run: let signal handlers run meanwhile.
                hold.unlock();
                Impl::main_tick(&c);
                hold.lock();
            }
        }
    }
    PyEval_RestoreThread(c.ts);
    if (c.stop.load()) {
        std::exception_ptr failure;
        {
            std::lock_guard<std::mutex> hold(c.lock);
            c.more.notify_all();
            failure = c.failure;
        }
        if (failure) std::rethrow_exception(failure);
        // A stop without a failure came from a signal handler that raised
        // (Ctrl-C) in the calling thread's tick: its error is set.
        if (PyErr_Occurred()) throw PyErrorSet{};
    }
    return mine.done;
}

const std::vector<plain_io::Run>& PlainMany::runs(size_t k) const { return impl_->batches[k - impl_->first]->runs; }

void PlainMany::release(size_t k) {
    Impl& c = *impl_;
    std::lock_guard<std::mutex> hold(c.lock);
    c.batches[k - c.first]->released = true;
    while (!c.batches.empty() && c.batches.front()->released) {
        c.batches.pop_front();
        ++c.first;
    }
}

QM_END_NAMESPACE
