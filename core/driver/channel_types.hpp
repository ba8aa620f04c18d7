// The channel types: which routing method each `chan_type` code selects.
//
// This is the one table of the codes. The reach step (reach.hpp) routes by
// it, and quellmar._engine hands it to Python (`_routing_table()`), where
// quellmar.fast derives its method names and overridable fields from it and
// the tests hold the loader's tables (quellmar/dataio.py) against it.
//
// A reach's code is compared with the codes of kCodes by equality (Python's
// `==`), in the order of the table; the first one equal selects the method,
// and a code equal to none of them is a linear reservoir. The table depends
// on nothing, so that every build (Num, fast Num, plain double) shares it.
#pragma once

namespace qm {
namespace channel_types {

enum class Routing : int {
    MuskingumCunge,    // Muskingum with K and X from the reach's geometry
    KinematicStorage,  // Muskingum with X = 0 and the kinematic-wave storage constant
    KinematicWave,     // finite-difference kinematic wave over sub-reaches
    Lag,               // pure lag of the whole inflow
    LagBaseFlow,       // lag of the inflow from above, lateral inflow direct, constant base flow
    ObservedRelease,   // observed reservoir release as the outflow
    LinearReservoir,   // linear reservoir (every code not listed)
};
constexpr int kMethods = static_cast<int>(Routing::LinearReservoir) + 1;

struct Code {
    long long code;
    Routing method;
};

// The codes, in the order they are tested.
constexpr Code kCodes[] = {
    {101, Routing::MuskingumCunge}, {1, Routing::KinematicStorage}, {3, Routing::KinematicStorage},
    {4, Routing::KinematicWave},    {102, Routing::KinematicStorage}, {5, Routing::Lag},
    {51, Routing::LagBaseFlow},     {12, Routing::ObservedRelease},
};
constexpr int kCodeCount = static_cast<int>(sizeof(kCodes) / sizeof(kCodes[0]));
// The method of a code equal to none of kCodes.
constexpr Routing kOtherCodes = Routing::LinearReservoir;

struct Method {
    Routing id;
    const char* name;   // as quellmar.fast names it
    const char* label;  // as the loader's messages name it
    const char* reads;  // the channel fields its routing reads as numbers, space-separated
};

// One row per method, in the order of Routing.
constexpr Method kMethodTable[] = {
    {Routing::MuskingumCunge, "muskingum-cunge", "Muskingum-Cunge",
     "chan_thresh chan_length chan_slope chan_rough chan_width"},
    {Routing::KinematicStorage, "kinematic storage", "kinematic-wave storage constant",
     "chan_thresh chan_length chan_alpha chan_cmp chan_slope chan_rough chan_width chan_t3_lbratio chan_t3_rbratio"},
    {Routing::KinematicWave, "kinematic wave", "kinematic-wave channel",
     "chan_alpha chan_cmp chan_ndx chan_length chan_route_time"},
    {Routing::Lag, "lag", "lag", "chan_lag"},
    {Routing::LagBaseFlow, "lag with base flow", "lag with base flow", "chan_lag chan_q_init"},
    {Routing::ObservedRelease, "observed release", "observed reservoir release", "chan_res_obs"},
    {Routing::LinearReservoir, "linear reservoir", "linear reservoir", "res_k"},
};
static_assert(sizeof(kMethodTable) / sizeof(kMethodTable[0]) == kMethods, "one row per routing method");

constexpr bool rows_in_order() {
    for (int k = 0; k < kMethods; ++k)
        if (static_cast<int>(kMethodTable[k].id) != k) return false;
    return true;
}
static_assert(rows_in_order(), "the method rows follow the order of Routing");

constexpr const Method& method(Routing m) { return kMethodTable[static_cast<int>(m)]; }

// The first code of a method (the code that names it in messages).
constexpr long long first_code(Routing m) {
    for (const Code& c : kCodes)
        if (c.method == m) return c.code;
    return -1;
}

// Fields every reach reads, whatever its method.
constexpr const char* kEveryMethodReads = "chan_type chan_fenhong";

}  // namespace channel_types
}  // namespace qm
