/*
 * Hands a worker's buffers, filter state and scratch to the kernel dispatcher.
 */
#include "kernel/entry.h"

namespace vaultrine {

void process(worker& w) {
    w.writestat("Processing", MSG);
    kernel::run(w.p, w.e, w.noe, kernel::rings{w.inbuf, w.outbuf, w.bl, w.blb, w.bc}, w.ks, *w.scratch);
}

}  // namespace vaultrine
