// The state of one run of the worker: the job as taken in, the two
// double-buffered rings with their counters, and the kernel's memory.
//
// Ring model. Each ring holds blb = 2 x bl frames in two halves of bl frames
// (one block); stereo frames take two samples, left first. Every tap delay is
// below bl samples, so the taps of a block land in its own output half or the
// next: an output half is final once its block and the one before it have
// been processed. bc picks the halves:
//
//   bc   read fills       process takes / finishes   write empties
//   0    inbuf, first     second halves              outbuf, second
//   1    inbuf, second    first halves               outbuf, first
#pragma once

#include <cstdint>

#include "control/jobfile.h"
#include "control/status.h"
#include "host/host.h"
#include "kernel/kernel.h"

namespace vaultrine {

struct worker {
    explicit worker(host::services& services) : os(services) {}

    host::services& os;
    statuschannel status;
    host::sharedregion shared;

    // The job, as the worker entry reads it.
    jobparams p{};
    std::uint8_t aiffh[AIFFZ + 2]{};  // the header, then two zero bytes

    // Streaming engine.
    echotap* e = nullptr;  // the echo list, noe entries
    std::int32_t noe = 0;
    std::int32_t bl = 0;    // frames per half; a power of two
    std::int32_t blb = 0;   // frames per ring, 2 x bl
    std::int32_t bc = 0;    // half selector
    std::int32_t cbuf = 0;  // full input blocks not yet read; down to -2 at the end
    std::int16_t* inbuf = nullptr;
    std::int16_t* outbuf = nullptr;
    host::handle fh = 0;  // the job file during intake, then the source
    host::handle f = 0;   // the destination
    std::int32_t y = 0;   // bytes of the last, partial block
    std::int32_t x = 0;   // write count of the last block

    kernel::state ks;
    kernel::scratch* scratch = nullptr;  // the serial driver's, for the kernel

    // Samples of one half of the input and of the output ring.
    std::int32_t inhalf() const { return p.stereoin != 0 ? blb : bl; }
    std::int32_t outhalf() const { return p.stereoout != 0 ? blb : bl; }
    // The input half that read fills for the current bc.
    std::int16_t* readhalf() const { return inbuf + (bc == 0 ? 0 : inhalf()); }

    // Posts a stage or end message with the blocks still to go.
    void writestat(const char* text, std::uint32_t flag) { status.writestat(cbuf + 1 + p.tail, text, flag); }
    void error(const char* text) { status.error(text); }
};

// The echo list: read from fh, magic and values checked, ring geometry set.
// Null when the list is refused; whatever it allocated is then released.
echotap* loadelist(worker& w);

// Between big-endian and native order, in place.
void swapsamples(std::int16_t* at, std::int32_t count);

// Block input and output (1 is failure).
std::int32_t read(worker& w, std::int32_t n);
std::int32_t write(worker& w, std::int32_t n);
void dozeroinbuf(worker& w);

// Runs the whole job and posts exactly one end message: with the threaded
// driver, or the serial one when the host asks for it (0 processors) or a
// job's rings are too large to keep several of.
void doecho(worker& w);

// The serial driver, the reference: one thread, one file call per block.
void serialecho(worker& w);

// The threaded driver: the same host calls up to the first sample, then the
// source read ahead and the destination written behind on threads of their
// own, in pieces of at least 256 KiB (a stream as it comes, block by block
// where it comes so), and the plain kernel on `threads` threads. What the
// controller sees is what the serial driver gives, but that ABORT is tested
// only where a piece of the destination ends. False,
// having touched nothing but allocations, when it cannot run the job (its
// buffers would pass its budget or cannot be had, or no threads): the
// serial driver must.
bool threadedecho(worker& w, std::int32_t threads);
// Segments the threaded driver computed again because their guessed filter
// state was not the true one, since the program started (for tests).
std::uint64_t threadedrecomputed();

// How a job that got past its set-up ends: files closed and buffers
// released (`release`) around the end message, in the reference's order.
enum class ending { finished, interrupted, readerror, writeerror };
void endjob(worker& w, ending end, void (*release)(worker&));
void closefile(worker& w, host::handle& h);

// The set-up every driver makes, in this order. openfiles opens the source
// (not in test mode) and creates the destination; it returns the error text
// when one cannot be had, leaving what it opened for the caller to close.
// beginjob writes the header and posts the start ("Reading", INIT, total);
// false when the header could not be written.
const char* openfiles(worker& w);
bool beginjob(worker& w);

}  // namespace vaultrine
