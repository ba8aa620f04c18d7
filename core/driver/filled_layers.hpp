// The HRUs of one run whose infiltration layer was found full (no room left
// behind the wetting front, so every further drop runs off): the first step
// of each, in step order. Each run keeps its own log in its own structures,
// so that runs made side by side on several threads never share one.
#pragma once

#include "runoff/layer_room.hpp"

#include <cstddef>
#include <vector>

namespace qm {

struct FilledLayers {
    // An HRU found full: at which step, which HRU record, the column
    // (reach) whose step found it, and whether the HRU has a recovery time.
    struct Event {
        long long step;
        std::size_t hru, col;
        bool recovers;
    };
    std::vector<char> seen;  // by HRU record
    std::vector<Event> events;

    // Notes HRU record `hru` found full in `step` by column `col`, unless it
    // was found full before in this run.
    void note(long long step, std::size_t hru, std::size_t col, bool recovers) {
        if (hru >= seen.size()) seen.resize(hru + 1, 0);
        if (seen[hru]) return;
        seen[hru] = 1;
        events.push_back({step, hru, col, recovers});
    }
};

}  // namespace qm
