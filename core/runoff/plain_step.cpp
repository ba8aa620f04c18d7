// The HRU step's dispatch (every build) and simulate's HRU step over plain
// doubles (quellmar.core's build only).
#include "runoff/plain_step.hpp"

#include "callees.hpp"

#include <vector>

QM_BEGIN_NAMESPACE

HruStep call_calculate_hru_runoff(const Record& hru, const Num& precip, const Num& potential_et,
                                  const Num& deltim) {
    Ref fn = callees::calculate_hru_runoff.replacement();
    if (!fn) return own_hru_step(hru, precip, potential_et, deltim);
    Ref p = precip.to_py(), pet = potential_et.to_py(), dt = deltim.to_py();
    Ref res = call(fn.get(), {hru.obj(), p.get(), pet.get()}, {{"deltim", dt.get()}});
    std::vector<Ref> v = unpack(res.get(), 9);
    auto n = [&](size_t i) { return Num::from(v[i].get()); };
    return {n(0), n(1), n(2), n(3), n(4), n(5), n(6), n(7), n(8)};
}

QM_END_NAMESPACE

#if !defined(QM_PLAIN_NUM) && !defined(QM_FAST_NUM)

#include "py/plain_io.hpp"

#include <array>
#include <cmath>
#include <utility>

QM_BEGIN_NAMESPACE

namespace {

using plain_fields::Use;
constexpr int kHruSlots = plain_fields::kFirstChanSlot;

template <size_t... I>
std::array<Key, sizeof...(I)> slot_keys(std::index_sequence<I...>) {
    return {Key(plain_fields::kFields[I].name)...};
}
// The field names of the HRU slots, by slot.
std::array<Key, kHruSlots> g_keys = slot_keys(std::make_index_sequence<kHruSlots>{});

// The fields that only a step with an overland plane reads (the plane's
// routing and the HRU area it divides by); its switch `ofp_alpha` is read.
constexpr const char* kPlaneFields[] = {"hru_area", "ofp_cmp", "ofp_ndx", "ofp_route_time",
                                        "ofp_length", "im2fs",   "ofp_h",   "ofp_q"};

// The snow store's fields: the reach step reads them before the water
// balance, which never does.
constexpr const char* kSnowFields[] = {"snow_ddf", "snow_temp", "snow_whc", "snow_cfr", "snow_swe", "snow_liquid"};

constexpr bool read_without_plane(int slot) {
    for (const char* name : kPlaneFields)
        if (plain_fields::same_name(plain_fields::kFields[slot].name, name)) return false;
    for (const char* name : kSnowFields)
        if (plain_fields::same_name(plain_fields::kFields[slot].name, name)) return false;
    return plain_fields::kFields[slot].use != Use::Profile;
}

constexpr int kAlphaSlot = plain_fields::slot_of("ofp_alpha");
constexpr int kNotRead = -1;

// The slot of a record's key, by the key object: the field names of the
// records of a basin are a few str objects shared by all of them (the
// loader's column names, the literals of a script). An entry keeps its key
// alive, so that the address stays that of the same text; the table stops
// taking keys when it is half full, and the others are looked up by text.
class KeySlots {
public:
    // The HRU slot read for the exact str `key`, kNotRead when none is.
    int slot(PyObject* key) {
        size_t at = (reinterpret_cast<std::uintptr_t>(key) >> 4) & (kCap - 1);
        for (; keys_[at]; at = (at + 1) & (kCap - 1))
            if (keys_[at] == key) return slots_[at];
        const int found = by_text(key);
        if (n_ < kCap / 2) {
            Py_INCREF(key);
            keys_[at] = key;
            slots_[at] = static_cast<std::int8_t>(found);
            ++n_;
        }
        return found;
    }

private:
    static constexpr size_t kCap = 512;
    int by_text(PyObject* key) {
        if (!names_) {
            Ref names = Ref::steal(PyDict_New());
            for (int k = 0; k < kHruSlots; ++k) {
                if (!read_without_plane(k)) continue;
                Ref slot = Ref::steal(PyLong_FromLong(k));
                check_rc(PyDict_SetItem(names.get(), g_keys[static_cast<size_t>(k)].get(), slot.get()));
            }
            names_ = names.release();
        }
        PyObject* slot = PyDict_GetItemWithError(names_, key);
        if (!slot) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            return kNotRead;
        }
        return static_cast<int>(PyLong_AsLong(slot));
    }
    PyObject* keys_[kCap] = {};
    std::int8_t slots_[kCap] = {};
    size_t n_ = 0;
    PyObject* names_ = nullptr;  // field name -> slot; kept, like the keys, for the life of the process
};
KeySlots g_key_slots;

// A value as the plain build holds it at a slot of this use; false when
// it cannot be held there with Python's semantics.
bool plain_value(PyObject* v, Use use, double& out) {
    if (PyFloat_CheckExact(v)) {
        const double d = PyFloat_AsDouble(v);
        if (use == Use::Truth) {
            out = d != 0.0 ? 1.0 : 0.0;  // a NaN is true, as in Python
            return true;
        }
        out = d;
        return std::isfinite(d);
    }
    if (use == Use::Float) return false;
    if (use == Use::Truth && (v == Py_True || v == Py_False || v == Py_None)) {
        out = v == Py_True ? 1.0 : 0.0;
        return true;
    }
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (i == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    constexpr long long kExact = 1LL << 53;  // compared with floats exactly in a double
    if (i < -kExact || i > kExact) return false;
    out = use == Use::Truth ? (i != 0 ? 1.0 : 0.0) : static_cast<double>(i);
    return true;
}

bool plain_number(const Num& n, bool int_ok, double& out) {
    if (n.is_float()) out = n.dbl();
    else if (int_ok && n.is_int() && n.lng() >= -(1LL << 53) && n.lng() <= (1LL << 53)) out = static_cast<double>(n.lng());
    else return false;
    return std::isfinite(out);
}

}  // namespace

bool plain_hru_step(const Record& hru, const Num& precip, const Num& potential_et, const Num& deltim,
                    HruStep& out) {
    PyObject* d = hru.obj();
    if (!d || !PyDict_CheckExact(d)) return false;
    double p, pet, dt;
    if (!plain_number(precip, false, p) || !plain_number(potential_et, false, pet) || !plain_number(deltim, true, dt))
        return false;
    if (!callees::green_ampt_infil.is_own() || !callees::interflow_recession.is_own()) return false;

    // One pass over the record: a key that is not an exact str might equal
    // a field name, and a value the plain build cannot hold leaves the step
    // to the computation over Python numbers.
    plain_io::Record r;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        const int slot = g_key_slots.slot(key);
        if (slot == kNotRead) continue;
        if (!plain_value(value, plain_fields::kFields[slot].use, r.v[slot])) return false;
        if (slot == kAlphaSlot && r.v[slot] != 0.0) return false;  // an overland plane
        r.present.set(slot);
    }
    double depth[9];
    LayerRoom layer = LayerRoom::Unknown;
    if (!plain_io::hru_step(r, p, pet, dt, depth, layer)) return false;

    // The written fields: those added first, in the order of their first write.
    auto put = [&](int slot) {
        Ref v = Ref::steal(PyFloat_FromDouble(r.v[slot]));
        check_rc(PyDict_SetItem(d, g_keys[static_cast<size_t>(slot)].get(), v.get()));
    };
    plain_fields::FieldMask rest = r.dirty;
    for (int k = 0; k < r.n_added; ++k) {
        put(r.added[k]);
        rest.reset(r.added[k]);
    }
    rest.each([&](int slot) {
        if (slot < kHruSlots) put(slot);
    });
    out = {Num(depth[0]), Num(depth[1]), Num(depth[2]), Num(depth[3]), Num(depth[4]),
           Num(depth[5]), Num(depth[6]), Num(depth[7]), Num(depth[8]), layer};
    return true;
}

QM_END_NAMESPACE

#endif
