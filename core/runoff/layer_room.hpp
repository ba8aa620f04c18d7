// What an infiltration step found of the room left in its layer.
#pragma once

namespace qm {

// Nothing (room left, or a step that cannot tell), or no room left behind
// the wetting front, in an HRU without or with a recovery time. Outside the
// namespaces of the builds: one type for every build of the kernels, so that
// quellmar.core's plain HRU step can hand it across.
enum class LayerRoom : unsigned char { Unknown, Full, FullRecovering };

}  // namespace qm
