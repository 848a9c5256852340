#include "control/entry.h"

#include <cstring>

#include "stream/state.h"

namespace vaultrine {

namespace {

bool hasnul(const char (&name)[NAMELEN]) { return std::memchr(name, '\0', NAMELEN) != nullptr; }

// Value rules of the parameter block that the rest of the worker relies on.
bool paramsvalid(const jobparams& p) {
    const auto flag = [](std::int32_t v) { return v == 0 || v == 1; };
    if (!flag(p.tail) || !flag(p.stereoin) || !flag(p.stereoout)) return false;
    if (p.datalen < 0 || p.datalen % (2 << p.stereoin) != 0) return false;
    if (!hasnul(p.dstname)) return false;
    if (p.testmode == 0 && (!hasnul(p.srcname) || p.dataoffset < 0)) return false;
    // The DC update divides by dcdiv: 0 or NaN would poison every sample after.
    if (p.feedback != 0 && (p.dcdiv == 0.0F || p.dcdiv != p.dcdiv)) return false;
    return true;
}

}  // namespace

int runworker(host::services& os, statuschannel::observer watch, void* context) {
    worker w(os);
    w.status.watch(watch, context);
    std::uint8_t raw[JOBPARAMS];

    // Intake. The steps after a failure fall through: FIN, then closing the
    // job file and the console line, then the pause.
    enum { jobrun, setfin, closejob, pause } failure = jobrun;

    w.fh = os.Openprivate(jobfilename);
    if (w.fh == 0) {
        os.print("Could not open the tempfile!\n");
        failure = pause;
    } else if (os.Read(w.fh, raw, JOBPARAMS) != JOBPARAMS) {
        failure = closejob;
    } else if (std::memcmp(raw, jobmagic, 4) != 0) {
        os.print("Invalid temp file!\n");
        failure = closejob;
    } else {
        w.p = decodeparams(raw);
        w.shared = os.Mapprivate(sharedfilename);
        if (w.shared.base == nullptr || !w.status.attach(w.shared.base, w.shared.size, w.p.status, w.p.msgbuf)) {
            failure = closejob;  // the controller cannot be reached
        } else if (w.status.flags() != START || os.Read(w.fh, w.aiffh, AIFFZ) != AIFFZ) {
            failure = setfin;
        } else if (!paramsvalid(w.p)) {
            w.error("Bad job parameters!");
            failure = setfin;
        } else if (loadelist(w) == nullptr) {
            failure = setfin;
        }
    }

    if (failure == jobrun) {
        os.Close(w.fh);
        w.fh = 0;
        w.status.storeflags(STARTED);
        doecho(w);
        os.freevec(w.e);
        w.e = nullptr;
        w.status.orflags(FIN);
        os.Unmap(w.shared);
        return EXIT_JOBRUN;
    }

    if (failure == setfin) w.status.orflags(FIN);
    if (failure == setfin || failure == closejob) {
        os.Close(w.fh);
        os.print("Error while reading tempfile!\n");
    }
    os.Unmap(w.shared);
    os.Delay(INTAKEPAUSE);
    return EXIT_INTAKEFAILED;
}

}  // namespace vaultrine
