// The record layout of the plain-double build: every field that the
// computations read from an HRU or channel record has a fixed slot, and a
// use that says which Python values it may hold there. Shared by the plain
// build and by the engine code that fills its records, so it lives in qm
// itself and depends on nothing else.
#pragma once

#include <cstdint>

namespace qm {
namespace plain_fields {

enum class Use : std::uint8_t {
    Float,    // used in arithmetic: only an exact float keeps Python's bits in a double
    Code,     // compared, or converted with int(): an int (or float) held as a double
    Truth,    // only tested for truth (any object; held as 1.0 or 0.0)
    Profile,  // a list of floats, held as a vector
};

struct Field {
    const char* name;
    Use use;
    // The array engine takes the field only as an int, a float or None, and
    // an override may set it.
    bool number = true;
};

constexpr Field kFields[] = {
    // HRU records.
    {"hru_area", Use::Float}, {"initial_water_content", Use::Float}, {"soil_moist_max", Use::Float},
    {"soil_rechr_max", Use::Float}, {"soil_rechr", Use::Float}, {"conductivity", Use::Float},
    {"porosity", Use::Float}, {"garto_theta_front", Use::Float}, {"garto_F", Use::Float},
    {"garto_recovery_h", Use::Float}, {"garto_theta_dry", Use::Float}, {"layer_depth_m", Use::Float}, {"van_genutchen", Use::Truth}, {"vg_n", Use::Float},
    {"vg_alpha", Use::Float}, {"bc_lambda", Use::Float}, {"bc_psib", Use::Float}, {"perv_pct", Use::Float},
    {"pref_flow_den", Use::Float}, {"pref_flow_stor", Use::Float}, {"pref_flow_max", Use::Float},
    {"fastcoef_lin", Use::Float}, {"fastcoef_sq", Use::Float}, {"soil2gw", Use::Code},
    {"soil2gw_max", Use::Float}, {"slow_stor", Use::Float}, {"slowcoef_lin", Use::Float},
    {"slowcoef_sq", Use::Float}, {"ssr2gw_rate", Use::Float}, {"ssr2gw_exp", Use::Float},
    {"gwstor_init", Use::Float}, {"gwflow_coef", Use::Float}, {"gwsink_coef", Use::Float},
    {"ofp_alpha", Use::Float}, {"ofp_cmp", Use::Float}, {"ofp_ndx", Use::Code}, {"ofp_route_time", Use::Float},
    {"ofp_length", Use::Float}, {"im2fs", Use::Float}, {"pet_factor", Use::Float}, {"ofp_h", Use::Profile, false}, {"ofp_q", Use::Profile, false},
    {"snow_ddf", Use::Float}, {"snow_temp", Use::Float}, {"snow_whc", Use::Float}, {"snow_cfr", Use::Float},
    {"snow_swe", Use::Float}, {"snow_liquid", Use::Float},
    // Channel records.
    {"chan_type", Use::Code}, {"chan_length", Use::Float}, {"chan_slope", Use::Float},
    {"chan_rough", Use::Float}, {"chan_width", Use::Float}, {"chan_thresh", Use::Float},
    {"chan_alpha", Use::Float}, {"chan_cmp", Use::Float}, {"chan_ndx", Use::Code},
    {"chan_route_time", Use::Float}, {"chan_lag", Use::Float}, {"chan_q_init", Use::Float},
    {"chan_res_obs", Use::Code}, {"chan_fenhong", Use::Code}, {"res_k", Use::Float},
    {"chan_t3_lbratio", Use::Float}, {"chan_t3_rbratio", Use::Float}, {"upstream", Use::Truth, false},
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
    kFixedValues
};

}  // namespace qm
