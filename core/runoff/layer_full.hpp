// Whether the infiltration step that ran last on this thread found an
// infiltration layer without recovery full (no room left behind the
// wetting front). The reach step clears the mark before an HRU step and
// reads it after, so that a run can tell which HRU filled and when. One mark
// per thread for every build of the kernels (it lives in qm itself), so the
// plain-double HRU step that quellmar.core makes is seen by its driver too.
#pragma once

#include <cstddef>
#include <vector>

namespace qm {
namespace layer_full {

inline thread_local bool g_marked = false;

// Marks the layer full when the room left (mm) is a number at or below 0.
template <class N>
inline void note_if_full(const N& water_space_mm) {
    if (!water_space_mm.is_obj() && water_space_mm <= N(0.0)) g_marked = true;
}
inline void clear() noexcept { g_marked = false; }
// The mark, cleared.
inline bool take() noexcept {
    const bool m = g_marked;
    g_marked = false;
    return m;
}

// An HRU whose layer was found full: at which step, which HRU record and
// the column (reach) of the step.
struct Filled {
    long long step;
    std::size_t hru, col;
};

// The first time each HRU of a run is found full, in step order.
struct Log {
    std::vector<char> seen;  // by HRU record
    std::vector<Filled> events;

    void note(long long step, std::size_t hru, std::size_t col) {
        if (hru >= seen.size()) seen.resize(hru + 1, 0);
        if (seen[hru]) return;
        seen[hru] = 1;
        events.push_back({step, hru, col});
    }
};

}  // namespace layer_full
}  // namespace qm
