// Records of the plain-double build (QM_PLAIN_NUM): `Slots` works on a
// plain_io::Record (a value per field slot of plain_fields, which field is
// present in a FieldMask) and holds the two overland profiles as vectors;
// `Record` reads and writes them at the slot each Key fixed at compile time. A name without a slot, or a
// field that a computation requires and the record lacks (a KeyError in
// Python), throws PlainBail: the run is then made over Python numbers.
#pragma once

#include "py/num.hpp"
#include "py/plain_io.hpp"

#include <cstdint>
#include <vector>

QM_BEGIN_NAMESPACE

// The fields of one record, worked on in place in a plain_io::Record (the
// values, which fields are present, which a run wrote and which it added, in
// the order of their first write); the two overland profiles as vectors of
// Num while the record is bound (put back by finish()). No computation
// writes a channel record, so the engine binds its channel records as they
// are shared by the runs.
class Slots {
public:
    static constexpr int kSlots = plain_fields::kCount;

    explicit Slots(plain_io::Record& r) : r_(&r) {
        for (int p = 0; p < 2; ++p)
            if (has(plain_fields::kProfileSlots[p])) profiles_[p].assign(r.profile[p].begin(), r.profile[p].end());
    }
    // The profiles put back into the record.
    void finish() {
        for (int p = 0; p < 2; ++p) {
            r_->profile[p].clear();
            if (!has(plain_fields::kProfileSlots[p])) continue;
            for (const Num& x : profiles_[p]) r_->profile[p].push_back(x.dbl());
        }
    }

    bool has(int id) const noexcept { return r_->present.test(id); }
    Num at(int id) const noexcept { return Num(r_->v[id]); }
    const plain_io::Record& values() const noexcept { return *r_; }
    // A write of the run: kept in the dirty mask, and a field the record did
    // not have yet in the order of first writes (the key order of a dict).
    void set(int id, Num v) noexcept {
        if (!r_->present.test(id)) {
            r_->present.set(id);
            r_->added[r_->n_added++] = static_cast<std::uint8_t>(id);
        }
        r_->dirty.set(id);
        r_->v[id] = v.dbl();
    }

    bool is_profile(int id) const noexcept {
        return has(id) && (id == plain_fields::kProfileSlots[0] || id == plain_fields::kProfileSlots[1]);
    }
    std::vector<Num>& profile(int id) { return profiles_[id == plain_fields::kProfileSlots[1] ? 1 : 0]; }
    void set_profile(int id, std::vector<Num> v) {
        set(id, Num(0.0));
        profile(id) = std::move(v);
    }

    // Values fixed for the run (Record::fixed), once computed.
    bool has_fixed(FixedValue w) const noexcept { return (fixed_set_ >> w) & 1u; }
    const Num& fixed(FixedValue w) const noexcept { return fixed_[w]; }
    void set_fixed(FixedValue w, Num v) noexcept {
        fixed_[w] = v;
        fixed_set_ |= 1u << w;
    }

private:
    plain_io::Record* r_;
    Num fixed_[kFixedValues];
    unsigned fixed_set_ = 0;
    std::vector<Num> profiles_[2];
};

class Record {
public:
    // Reads go to the plain values directly (one load fewer than through the Slots).
    explicit Record(Slots& s) noexcept : s_(&s), v_(&s.values()) {}

    PyObject* obj() const noexcept { return nullptr; }
    Slots* slots() const noexcept { return s_; }

    Num need(const Key& k) const {
        const int id = number_slot(k);
        if (!v_->present.test(id)) throw PlainBail{};  // KeyError
        return Num(v_->v[id]);
    }
    Num get(const Key& k, const Num& dflt) const {
        const int id = number_slot(k);
        return v_->present.test(id) ? Num(v_->v[id]) : dflt;
    }
    Num get_or(const Key& k, const Num& dflt) const {
        Num v = get(k, dflt);
        return v.truthy() ? v : dflt;
    }
    bool truth(const Key& k, bool dflt) const {
        const int id = slot(k);
        return v_->present.test(id) ? Num(v_->v[id]).truthy() : dflt;
    }
    void put(const Key& k, const Num& v) const { s_->set(number_slot(k), v); }
    // A value fixed for the run: computed by `f` at its first use (an error
    // there ends the plain run before any later step), kept afterwards; the
    // same bits, as the same operations give them.
    template <class F>
    Num fixed(FixedValue w, F&& f) const {
        if (s_->has_fixed(w)) return s_->fixed(w);
        const Num v = f();
        if (g_keep_fixed.load(std::memory_order_relaxed)) s_->set_fixed(w, v);
        return v;
    }

    // The object accessors serve only the calls of replaced functions and
    // the texts of errors, neither of which a plain run reaches.
    [[noreturn]] Ref need_obj(const Key&) const { throw PlainBail{}; }
    [[noreturn]] Ref get_obj(const Key&, PyObject*) const { throw PlainBail{}; }
    [[noreturn]] void put_obj(const Key&, PyObject*) const { throw PlainBail{}; }
    bool has(const Key& k) const { return v_->present.test(slot(k)); }

private:
    static int slot(const Key& k) {
        const int id = k.id();
        if (id < 0) throw PlainBail{};
        return id;
    }
    // A field read or written as a number: a field held only as its truth
    // value is not one.
    static int number_slot(const Key& k) {
        const int id = slot(k);
        if (plain_fields::kFields[id].use == plain_fields::Use::Truth) throw PlainBail{};
        return id;
    }
    Slots* s_;
    const plain_io::Record* v_;
};

QM_END_NAMESPACE
