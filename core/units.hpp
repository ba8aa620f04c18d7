// Unit factors of the computations, each written once. The formulas keep
// their order of operations with these in place of the bare numbers, so the
// results have the same bits.
#pragma once

namespace qm {
namespace units {

constexpr double kMmPerInch = 25.4;            // depths: inches <-> mm
constexpr double kInchPerMm = 0.03937;         // depths: mm -> inches, to four figures (not 1 / 25.4)
constexpr double kCmHgPerKPa = 0.75006;        // pressures: kPa -> cm of mercury
constexpr double kFtPerM = 3.28084;            // lengths: m -> ft
constexpr double kCmsPerCfs = 0.028317;        // flows: ft3/s -> m3/s
constexpr double kCmsPerMmHourKm2 = 0.27778;   // a depth of 1 mm per hour over 1 km2, in m3/s
constexpr double kMPerKm = 1000.0;             // lengths: km -> m
constexpr double kMmPerM = 1000.0;             // depths: m <-> mm
constexpr double kSecondsPerHour = 3600.0;     // times: s <-> h
constexpr double kMmPerHourPerMPerS = 3600000.0;  // a rate of 1 m/s, in mm per hour

}  // namespace units
}  // namespace qm
