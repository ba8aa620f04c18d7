// The record layout of the plain-double build: every field that the
// computations read from an HRU or channel record has a fixed slot, and a
// use that says which Python values it may hold there. Shared by the plain
// build and by the engine code that fills its records, so it lives in qm
// itself and depends on nothing else.
#pragma once

#include <atomic>
#include <cstdint>

namespace qm {
namespace plain_fields {

enum class Use : std::uint8_t {
    Float,    // used in arithmetic: only an exact float keeps Python's bits in a double
    Code,     // compared, or converted with int(): an int (or float) held as a double
    Truth,    // only tested for truth (any object; held as 1.0 or 0.0)
    Profile,  // a list of floats, held as a vector
};

// How far an exact int in a Float field is the same as the equal double:
// the largest magnitude of an int held as a double there (0: none; the Num
// path makes the run). Python's int and float give the same value, and
// every value the run writes or returns the same type, where each use of
// the field compares it, rounds it, converts it with float(), or meets a
// float in +, -, *, / or ** (the int is then converted exactly, below
// 2**53). A field that may also meet another such int field in a sum or a
// product (an int result, exact) takes ints up to 2**26, so that the sum or
// product is exact in a double as well; int / int is correctly rounded in
// Python as in a double (CPython divides two such ints as doubles). An int
// raised to an int power is Python's exact integer, which the C library's
// pow gives under round-to-nearest but not under every rounding mode (3.0
// squared rounded upward is 9.000000000000002): a field squared so takes
// only 0 and 1, whose powers are exact in every mode. A field none of this
// can be said of takes no ints: `porosity` caps the wetting front's
// moisture with min(), which writes an int porosity into the record as it is.
constexpr long long kAnyInt = 1LL << 53;   // every use meets a float, compares or rounds
constexpr long long kPairInt = 1LL << 26;  // may meet another int field in a sum or product
constexpr long long kUnitInt = 1;          // raised to an int power

struct Field {
    const char* name;
    Use use;
    // The array engine takes the field only as an int, a float or None, and
    // an override may set it.
    bool number = true;
    long long exact_int = 0;  // Float fields: see kAnyInt, kPairInt and kUnitInt
};

constexpr Field kFields[] = {
    // HRU records.
    {"hru_area", Use::Float, true, kAnyInt}, {"initial_water_content", Use::Float, true, kAnyInt}, {"soil_moist_max", Use::Float, true, kAnyInt},
    {"soil_rechr_max", Use::Float, true, kAnyInt}, {"soil_rechr", Use::Float, true, kAnyInt}, {"conductivity", Use::Float, true, kAnyInt},
    {"porosity", Use::Float}, {"garto_theta_front", Use::Float, true, kPairInt}, {"garto_F", Use::Float, true, kAnyInt},
    {"garto_recovery_h", Use::Float, true, kAnyInt}, {"garto_theta_dry", Use::Float, true, kPairInt}, {"layer_depth_m", Use::Float, true, kAnyInt}, {"van_genutchen", Use::Truth}, {"vg_n", Use::Float, true, kAnyInt},
    {"vg_alpha", Use::Float, true, kAnyInt}, {"bc_lambda", Use::Float, true, kAnyInt}, {"bc_psib", Use::Float, true, kAnyInt}, {"perv_pct", Use::Float, true, kAnyInt},
    {"pref_flow_den", Use::Float, true, kAnyInt}, {"pref_flow_stor", Use::Float, true, kAnyInt}, {"pref_flow_max", Use::Float, true, kAnyInt},
    {"fastcoef_lin", Use::Float, true, kUnitInt}, {"fastcoef_sq", Use::Float, true, kAnyInt}, {"soil2gw", Use::Code},
    {"soil2gw_max", Use::Float, true, kAnyInt}, {"slow_stor", Use::Float, true, kAnyInt}, {"slowcoef_lin", Use::Float, true, kUnitInt},
    {"slowcoef_sq", Use::Float, true, kAnyInt}, {"ssr2gw_rate", Use::Float, true, kAnyInt}, {"ssr2gw_exp", Use::Float, true, kAnyInt},
    {"gwstor_init", Use::Float, true, kAnyInt}, {"gwflow_coef", Use::Float, true, kAnyInt}, {"gwsink_coef", Use::Float, true, kAnyInt},
    {"ofp_alpha", Use::Float, true, kAnyInt}, {"ofp_cmp", Use::Float, true, kAnyInt}, {"ofp_ndx", Use::Code}, {"ofp_route_time", Use::Float, true, kAnyInt},
    {"ofp_length", Use::Float, true, kAnyInt}, {"im2fs", Use::Float, true, kAnyInt}, {"pet_factor", Use::Float}, {"ofp_h", Use::Profile, false}, {"ofp_q", Use::Profile, false},
    {"snow_ddf", Use::Float}, {"snow_temp", Use::Float}, {"snow_whc", Use::Float}, {"snow_cfr", Use::Float},
    {"snow_swe", Use::Float}, {"snow_liquid", Use::Float},
    // Channel records.
    {"chan_type", Use::Code}, {"chan_length", Use::Float, true, kAnyInt}, {"chan_slope", Use::Float, true, kAnyInt},
    {"chan_rough", Use::Float, true, kPairInt}, {"chan_width", Use::Float, true, kAnyInt}, {"chan_thresh", Use::Float, true, kPairInt},
    {"chan_alpha", Use::Float, true, kPairInt}, {"chan_cmp", Use::Float, true, kPairInt}, {"chan_ndx", Use::Code},
    {"chan_route_time", Use::Float, true, kAnyInt}, {"chan_lag", Use::Float, true, kAnyInt}, {"chan_q_init", Use::Float, true, kAnyInt},
    {"chan_res_obs", Use::Code}, {"chan_fenhong", Use::Code}, {"res_k", Use::Float, true, kAnyInt},
    {"chan_t3_lbratio", Use::Float, true, kPairInt}, {"chan_t3_rbratio", Use::Float, true, kPairInt}, {"upstream", Use::Truth, false},
    {"upst_inflow1", Use::Truth, false}, {"upst_inflow2", Use::Truth, false},
};
constexpr int kCount = static_cast<int>(sizeof(kFields) / sizeof(kFields[0]));

// A set of field slots (which fields a record has, which a run wrote): a
// bit per slot in a few 64-bit words, trivially copyable.
class FieldMask {
public:
    static constexpr int kWords = 2;
    static constexpr int kBits = 64 * kWords;

    constexpr bool test(int slot) const noexcept { return (w_[slot >> 6] >> (slot & 63)) & 1u; }
    constexpr void set(int slot) noexcept { w_[slot >> 6] |= std::uint64_t(1) << (slot & 63); }
    constexpr void reset(int slot) noexcept { w_[slot >> 6] &= ~(std::uint64_t(1) << (slot & 63)); }
    constexpr bool any() const noexcept {
        for (std::uint64_t w : w_)
            if (w) return true;
        return false;
    }
    // f(slot) for every slot in the set, in slot order.
    template <class F>
    void each(F&& f) const {
        for (int k = 0; k < kWords; ++k)
            for (std::uint64_t left = w_[k]; left; left &= left - 1) f(64 * k + __builtin_ctzll(left));
    }

private:
    std::uint64_t w_[kWords] = {};
};
static_assert(kCount <= FieldMask::kBits, "a record's fields are tracked in FieldMask: give it more words");
static_assert(kCount <= 256, "the fields a run added are kept as 8-bit slot numbers");

constexpr bool same_name(const char* a, const char* b) {
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// The slot of a field name, -1 when no plain record holds it.
constexpr int slot_of(const char* name) {
    for (int k = 0; k < kCount; ++k)
        if (same_name(kFields[k].name, name)) return k;
    return -1;
}

// HRU fields come first, channel fields from chan_type on.
constexpr int kFirstChanSlot = slot_of("chan_type");
constexpr bool is_chan_slot(int k) { return k >= kFirstChanSlot; }

// A number field of an HRU (is_hru) or channel record.
inline bool is_number(const char* name, bool is_hru) {
    for (int k = 0; k < kCount; ++k)
        if (kFields[k].number && is_chan_slot(k) != is_hru && same_name(kFields[k].name, name)) return true;
    return false;
}

// The two profile fields, in slot order.
constexpr int kProfileSlots[2] = {slot_of("ofp_h"), slot_of("ofp_q")};
static_assert(kProfileSlots[0] >= 0 && kProfileSlots[1] >= 0, "the profiles have slots");

}  // namespace plain_fields

// Values that a computation derives from fields of a record that no
// computation writes (Record::fixed): the same all run long.
enum FixedValue : int {
    kKinematicStorage,    // a reach's kinematic-wave storage constant K_h
    kReservoirRecession,  // a linear reservoir's exp(-dt / res_k)
    kSuctionHead,         // an HRU's capillary suction head at the wetting front
    kRecoveryDecay,       // an HRU's exp(-dt / garto_recovery_h) of a step without rain
    kSlowLinSquare,       // an HRU's slowcoef_lin ** 2
    kFastLinSquare,       // an HRU's fastcoef_lin ** 2
    kFixedValues
};

// Whether the plain-double build keeps the values no step changes for the
// run once computed (Record::fixed) and takes x ** 1.0 as x, or computes
// them at every use as the other builds do: the same bits either way; off
// only to compare the two (`_engine._keep_fixed`).
inline std::atomic<bool> g_keep_fixed{true};

}  // namespace qm
