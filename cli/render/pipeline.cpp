#include "cli/render/pipeline.h"

#include <algorithm>
#include <optional>

#include "cli/render/pipes.h"

namespace vaultrine::cli {

namespace {

controller::spawnoptions spawnfor(const route& rt, const std::optional<bytepipe>& source, int resultfd,
                                  const bytepipe& destination) {
    controller::spawnoptions spawn;
    spawn.owngroup = true;
    spawn.diewithparent = true;
    spawn.sparecpus = rt.sparecpus;
    if (source) spawn.inherit.push_back({3, source->r.fd});
    if (rt.source == sourceway::inplace) spawn.inherit.push_back({3, rt.sourcefd});
    spawn.inherit.push_back({4, rt.destination == destinationway::workerwrites ? resultfd : destination.w.fd});
    return spawn;
}

}  // namespace

pipelineend runpipeline(const pipelineparts& parts, stagegroup& g, const std::filesystem::path& executable,
                        const std::filesystem::path& exchangedir, controller::statusfile& status,
                        const watchhooks& hooks) {
    const plan& p = parts.p;
    const route& rt = parts.rt;
    const bool workerwrites = rt.destination == destinationway::workerwrites;

    // The pipes and the feeder's buffers (they stay until the worker, their
    // reader, is gone), the worker, then the stages.
    std::optional<bytepipe> source;
    if (rt.piped()) source.emplace();
    std::optional<feeder> feed;
    if (source) {
        feed.emplace(*parts.in, *source, rt.source, p.sourcechannels, p.inchannels, p.inframes, p.tailframes,
                     parts.inshape);
    }
    bytepipe destination;
    controller::workerprocess w(executable, exchangedir, spawnfor(rt, source, parts.resultfd, destination));
    if (source) source->r.reset();
    destination.w.reset();
    handoff pieces(workerwrites ? 0 : 4, static_cast<std::size_t>(CHUNK * p.channels));
    std::optional<readbehind> behind;  // what the worker wrote: counted, written back, its progress told
    std::optional<drain> drained;
    std::optional<writer> written;
    g.attach(w.pid(), pieces);
    const stagegroup::teardown down(g);
    if (feed) {
        feed->countwraps(parts.wraps);
        feed->start(g);
    }
    if (workerwrites) {
        behind.emplace(parts.resultfd, p.shown, p.totalframes, p.channels, parts.enc).countwraps(parts.wraps);
        behind->start(g);
    } else {
        drained.emplace(destination.r, pieces, p.channels, rt.drainraw, rt.keepframes).countwraps(parts.wraps);
        drained->start(g);
        written.emplace(pieces, parts.enc, parts.outshape, p.channels, parts.trimfrom, parts.resampled).start(g);
    }

    // The worker watched to its end, then the stages joined: the last may
    // still be handing pieces to a slow reader, and a stop meanwhile ends it.
    pipelineend out;
    const watched seen = watchworker(w, status, g, hooks, p.totalframes);
    out.aborted = seen.aborted;
    g.workerended = true;
    const int rc = w.wait();
    if (seen.killed) g.cancel = true;  // nothing reads or feeds the pipes any more
    out.shortby = feed ? feed->join().shortby : 0;
    g.awaitlast([&] {
        if (hooks.stopped()) {
            g.cancel = true;
            out.aborted = true;
        }
    });
    out.outputfullscale = behind ? behind->join().fullscale : drained->join().fullscale;
    out.kept = p.totalframes;
    if (written) out.kept = written->join().kept;
    if (behind && parts.trimfrom != INT64_MAX) out.kept = std::max(behind->join().sounding, parts.trimfrom);
    out.worker = {rc, status.flags(), status.text(), w.console()};
    return out;
}

}  // namespace vaultrine::cli
