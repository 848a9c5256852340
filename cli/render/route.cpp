/*
 * Decides, without touching a file, how samples reach the worker and leave it, then writes that
 * choice into a copy of the plan's job. chooseroute goes first; jobfor takes its tail, offset and
 * byte count as they are. With no input facts, the source stays at its default for the impulse.
 */
#include "cli/render/route.h"

namespace vaultrine::cli {

route chooseroute(const plan& p, const inputfacts* in, const outputfacts& out) {
    route rt;
    rt.destination = out.workerstream && !out.direct ? destinationway::workerwrites : destinationway::pipe;
    rt.drainraw = out.workerstream;
    rt.datalen = p.job.p.datalen;
    if (in) {
        const std::int64_t ownringout = controller::outputframes(p.inframes, p.wl.bl, true) - p.inframes;
        const bool ownsilence = p.tailframes > 0 && p.tailframes <= ownringout;
        // Dual mono is made on the way: the file holds each sample once.
        if ((p.tailframes == 0 || ownsilence) && !p.plot && in->inplace && !p.s.l.dualmono) {
            rt.source = sourceway::inplace;
            rt.sourcefd = in->inplace->first;
            rt.sourceoffset = static_cast<std::int32_t>(in->inplace->second);
            if (p.tailframes > 0) {
                rt.workertail = 1;
                // The silence is left out, since the worker adds its own: 1000 stereo frames are
                // 1000 * 2 * 2 = 4000 bytes.
                rt.datalen = static_cast<std::int32_t>(p.inframes * 2 * p.inchannels);
            }
        } else {
            // Plain 16-bit samples go as they lie; the plot wants them native.
            const bool raw = in->plain16 && !p.plot;
            rt.source = !raw ? sourceway::decoded : in->plainbigendian ? sourceway::raw : sourceway::swapped;
        }
    }
    if (rt.workertail != 0) rt.keepframes = p.totalframes;
    // A decoded source and a piped destination give 1 + 2 = 3.
    rt.sparecpus = (rt.piped() ? 1 : 0) + (rt.destination == destinationway::workerwrites ? 0 : 2);
    return rt;
}

controller::job jobfor(const plan& p, const route& rt) {
    controller::job job = p.job;
    job.p.tail = rt.workertail;
    job.p.datalen = rt.datalen;
    if (rt.source != sourceway::none) job.source("/dev/fd/3", rt.sourceoffset, job.p.datalen);
    job.destination("/dev/fd/4");
    return job;
}

}  // namespace vaultrine::cli
