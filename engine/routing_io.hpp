// A reach's routing state (RoutingState of reach.hpp, over std::vector<Num>
// and LagRing) to and from its plain values (plain_io::Routing), part by
// part through RoutingState::each_part. Included by the engine's build and
// by its plain-double build, each over its own Num.
#pragma once

#include "driver/reach.hpp"
#include "py/plain_io.hpp"

#include <type_traits>
#include <vector>

QM_BEGIN_NAMESPACE

namespace routing_io {

// Whether every number of the state is a float (the plain path holds
// nothing else), and `out` its values.
inline bool to_plain(const HeldRouting& s, plain_io::Routing& out) {
    bool ok = true;
    int n = 0;
    auto number = [&](const Num& v) {
        ok = ok && v.is_float();
        return v.dbl();
    };
    HeldRouting::each_part(s, [&](auto kind, const char*, const auto& part) {
        using Kind = decltype(kind);
        if constexpr (std::is_same_v<Kind, state_parts::Number>) {
            out.number[n++] = number(part);
        } else if constexpr (std::is_same_v<Kind, state_parts::Profile>) {
            out.profile.resize(part.size());
            for (size_t k = 0; k < part.size(); ++k) out.profile[k] = number(part[k]);
        } else {
            out.history_capacity = part.capacity();
            out.history.resize(static_cast<size_t>(part.size()));
            for (Py_ssize_t k = 0; k < part.size(); ++k) out.history[static_cast<size_t>(k)] = number(part.at(k));
        }
    });
    // The Muskingum-Cunge cache goes along only where it holds floats alone.
    out.mc_valid = s.mc_valid && s.mc_out.first.is_float() && s.mc_out.second.is_float();
    for (int k = 0; out.mc_valid && k < 5; ++k) out.mc_valid = s.mc_in[k].is_float();
    if (out.mc_valid) {
        for (int k = 0; k < 5; ++k) out.mc_in[k] = s.mc_in[k].dbl();
        out.mc_out[0] = s.mc_out.first.dbl();
        out.mc_out[1] = s.mc_out.second.dbl();
    }
    return ok;
}

// The state from its plain values: every number a float.
inline void from_plain(const plain_io::Routing& in, HeldRouting& s) {
    int n = 0;
    HeldRouting::each_part(s, [&](auto kind, const char*, auto& part) {
        using Kind = decltype(kind);
        if constexpr (std::is_same_v<Kind, state_parts::Number>) {
            part = Num(in.number[n++]);
        } else if constexpr (std::is_same_v<Kind, state_parts::Profile>) {
            part.assign(in.profile.begin(), in.profile.end());
        } else {
            part.grow(in.history_capacity);
            part.clear();
            part.reserve(in.history.size());
            for (double v : in.history) part.append(Num(v));
        }
    });
    s.mc_valid = in.mc_valid;
    if (in.mc_valid) {
        for (int k = 0; k < 5; ++k) s.mc_in[k] = Num(in.mc_in[k]);
        s.mc_out = {Num(in.mc_out[0]), Num(in.mc_out[1])};
    }
}

}  // namespace routing_io

QM_END_NAMESPACE
