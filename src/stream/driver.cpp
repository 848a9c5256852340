// The stream driver: one job from the first block to exactly one end message.
//
// One block stays pending: each cycle reads the next block, processes the
// pending one, writes its finished output half and toggles bc. After the last
// full block come the partial block and, with ring-out, one block of silence.
// An input shorter than one block is its own case.
#include "kernel/entry.h"
#include "stream/state.h"

namespace vaultrine {

namespace {

constexpr std::int16_t testburst[16] = {2048,   8192,   15000,  28000,  32000,  25000,  17000,  4096,
                                        0,      -3000,  -10000, -23000, -30000, -24000, -12000, -5000};

void toggle(std::int32_t& bc) { bc = bc == 0 ? 1 : 0; }

// The burst stands at the start of the input ring, as far as the ring holds frames.
void writeburst(worker& w) {
    const std::int32_t frames = w.blb < 16 ? w.blb : 16;
    for (std::int32_t i = 0; i < frames; ++i) {
        if (w.p.stereoin != 0) {
            w.inbuf[2 * i] = testburst[i];
            w.inbuf[2 * i + 1] = testburst[i];
        } else {
            w.inbuf[i] = testburst[i];
        }
    }
}

// Input of at least one full block.
ending fullblocks(worker& w, std::int32_t blockbytes) {
    w.bc = 0;
    if (read(w, blockbytes) != 0) return ending::readerror;
    if (w.p.testmode != 0) writeburst(w);
    w.cbuf -= 1;
    w.bc = 1;
    while (w.cbuf != 0) {
        if (read(w, blockbytes) != 0) return ending::readerror;
        process(w);
        if (write(w, w.blb) != 0) return ending::writeerror;
        toggle(w.bc);
        w.cbuf -= 1;
        w.writestat("Reading", CLOCK);
        if ((w.status.flags() & ABORT) != 0) return ending::interrupted;
    }

    // The last blocks: the partial one goes into the half read would fill,
    // with the rest of that half cleared.
    w.y = w.p.datalen & (blockbytes - 1);
    std::int16_t* half = w.readhalf();
    for (std::int32_t i = w.y >> 1; i < w.inhalf(); ++i) half[i] = 0;
    if (w.y != 0 && read(w, w.y) != 0) return ending::readerror;
    process(w);
    if (write(w, w.blb) != 0) return ending::writeerror;
    if (w.y == 0 && w.p.tail == 0) return ending::finished;

    w.cbuf -= 1;
    dozeroinbuf(w);
    if (write(w, w.p.tail == 1 ? w.blb : w.x) != 0) return ending::writeerror;
    if (w.p.tail == 0) return ending::finished;
    w.cbuf -= 1;
    if (w.y == 0) return ending::finished;

    dozeroinbuf(w);  // a block of silence: the ring-out of the partial block
    if (write(w, w.x) != 0) return ending::writeerror;
    return ending::finished;
}

// Input shorter than one block: with ring-out the output is twice as long.
ending shortinput(worker& w) {
    w.bc = 0;
    if (read(w, w.p.datalen) != 0) return ending::readerror;
    w.bc = 1;
    process(w);
    w.y = w.p.datalen;
    const bool stereo = w.p.stereoin != 0;
    if (w.p.tail == 1 && w.p.datalen <= (w.bl << w.p.stereoin)) {
        w.p.tail = 0;
        w.x = stereo ? w.y : 2 * w.y;
    } else {
        w.x = stereo ? (w.y >> 1) : w.y;
    }
    if (write(w, w.p.tail == 1 ? w.blb : w.x) != 0) return ending::writeerror;
    if (w.p.tail == 0) return ending::finished;

    dozeroinbuf(w);
    w.x = (stereo ? w.y : 2 * w.y) - w.blb;
    if (write(w, w.x) != 0) return ending::writeerror;
    return ending::finished;
}

void releasebuffers(worker& w) {
    w.os.freevec(w.inbuf);
    w.os.freevec(w.outbuf);
    if (w.scratch != nullptr) w.os.freevec(w.scratch);
    w.inbuf = nullptr;
    w.outbuf = nullptr;
    w.scratch = nullptr;
}

}  // namespace

void closefile(worker& w, host::handle& h) {
    if (h != 0) w.os.Close(h);
    h = 0;
}

const char* openfiles(worker& w) {
    if (w.p.testmode == 0) {
        w.fh = w.os.Open(w.p.srcname, host::MODE_OLDFILE);
        if (w.fh == 0) return "Could not open source file!";
        // A source that cannot be positioned (a pipe, say) would be read from
        // the wrong place and reported as finished: refuse it as unopenable,
        // unless its data starts where it is, at the start.
        if (w.os.Seek(w.fh, w.p.dataoffset, host::OFFSET_BEGINNING) < 0 && w.p.dataoffset != 0) {
            return "Could not open source file!";
        }
    }
    // The host refuses to create over the open source: it would be truncated
    // before it is read.
    w.f = w.os.Open(w.p.dstname, host::MODE_NEWFILE);
    if (w.f == 0) return "Could not open destination file!";
    return nullptr;
}

bool beginjob(worker& w) {
    // A file without its header is no result: a failed header write ends the
    // job even if later writes would succeed.
    w.cbuf = w.p.datalen / (w.blb << w.p.stereoin);
    if (w.os.Write(w.f, w.aiffh, AIFFZ + 2) == -1) return false;
    w.status.storetotal(w.cbuf + 1 + w.p.tail);
    w.writestat("Reading", INIT);
    return true;
}

void doecho(worker& w) {
    const std::int32_t n = w.os.processors();
    if (n > 0 && threadedecho(w, n)) return;
    serialecho(w);
}

void serialecho(worker& w) {
    w.f = 0;
    w.fh = 0;
    w.outbuf = nullptr;
    w.inbuf = nullptr;
    w.scratch = nullptr;

    const std::size_t ringsamples = static_cast<std::size_t>(w.blb);
    w.outbuf = static_cast<std::int16_t*>(
        w.os.allocvec((ringsamples << (w.p.stereoout + 1)), host::MEMF_PUBLIC | host::MEMF_CLEAR));
    if (w.outbuf == nullptr) {
        w.error("Sub: Out of mem!");
        return;
    }
    w.inbuf = static_cast<std::int16_t*>(
        w.os.allocvec((ringsamples << (w.p.stereoin + 1)), host::MEMF_PUBLIC | host::MEMF_CLEAR));
    if (w.inbuf == nullptr) {
        w.error("Sub: Out of mem!");
        w.os.freevec(w.outbuf);
        w.outbuf = nullptr;
        return;
    }
    w.scratch = static_cast<kernel::scratch*>(
        w.os.allocvec(kernel::scratchbytes(w.p), host::MEMF_PUBLIC | host::MEMF_CLEAR));
    if (w.scratch == nullptr) {
        w.error("Sub: Out of mem!");
        releasebuffers(w);
        return;
    }
    if (const char* failed = openfiles(w)) {
        w.error(failed);
        closefile(w, w.fh);
        releasebuffers(w);
        return;
    }
    const std::int32_t blockbytes = w.blb << w.p.stereoin;
    ending end = ending::writeerror;
    if (beginjob(w)) end = w.cbuf == 0 ? shortinput(w) : fullblocks(w, blockbytes);
    endjob(w, end, releasebuffers);
}

void endjob(worker& w, ending end, void (*release)(worker&)) {
    closefile(w, w.f);
    if (end == ending::finished) {
        // Every finished job reports nothing left to do, whatever cbuf came to.
        w.status.writestat(0, "Finished", MSG);
        closefile(w, w.fh);
        release(w);
        return;
    }
    closefile(w, w.fh);
    release(w);
    switch (end) {
        case ending::readerror:
            w.error("Read error!");
            break;
        case ending::writeerror:
            w.error("Write error!");
            break;
        default:
            w.writestat("Interrupted", MSG);
            break;
    }
}

}  // namespace vaultrine
