// A record of the plain build filled from, and stored into, the plain
// values that pass between the builds (plain_io::Record). Compiled with
// QM_PLAIN_NUM only.
#pragma once

#include "py/plain_io.hpp"
#include "py/record.hpp"

#include <cstdint>

QM_BEGIN_NAMESPACE

// Fills `s` with the values of `r` (no write is recorded).
inline void load(Slots& s, const plain_io::Record& r) {
    r.present.each([&](int k) { s.load(k, r.v[k]); });
    for (int p = 0; p < 2; ++p) {
        const int id = plain_fields::kProfileSlots[p];
        if (!s.has(id)) continue;
        std::vector<Num>& v = s.profile(id);
        v.assign(r.profile[p].begin(), r.profile[p].end());
    }
}

// The values, the fields written and those added, in the order of their
// first write, of `s` into `r`.
inline void store(const Slots& s, plain_io::Record& r) {
    Slots& m = const_cast<Slots&>(s);
    s.present().each([&](int k) { r.v[k] = s.at(k).dbl(); });
    r.present = s.present();
    r.dirty = s.dirty();
    r.n_added = s.n_added();
    for (int k = 0; k < s.n_added(); ++k) r.added[k] = s.added()[k];
    for (int p = 0; p < 2; ++p) {
        const int id = plain_fields::kProfileSlots[p];
        r.profile[p].clear();
        if (!s.has(id)) continue;
        for (const Num& x : m.profile(id)) r.profile[p].push_back(x.dbl());
    }
}

QM_END_NAMESPACE
