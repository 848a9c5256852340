// The kernel entry shared by both kernels.
#pragma once

#include "stream/state.h"

namespace vaultrine {

// Posts "Processing", then turns the half of inbuf that bc names into
// finished output in the matching half of outbuf.
void process(worker& w);

}  // namespace vaultrine
