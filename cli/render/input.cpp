/*
 * Opens INPUT and settles the shape of the run before anything is planned. The impulse has no
 * decoder, so its shape comes from the request; a file's comes from the decoder's rate and
 * channels. A decoder that does not know its exact length is then spooled, as far as the shape
 * allows. The decoder stays in the caller's optional, and its facts are copied out once the frame
 * count is settled.
 */
#include "cli/render/input.h"

#include "cli/failure.h"
#include "cli/files.h"
#include "cli/text.h"

namespace vaultrine::cli {

shape readinput(const request& r, int spooldir, std::optional<decoder>& in, const renderhooks& hooks) {
    const auto stopped = [&] { return hooks.stop && hooks.stop(); };
    const std::string inname = r.impulse ? std::string("the impulse") : r.files.front();
    if (!r.impulse) {
        in.emplace(openinput(inname, stopped), inname, inputformatfor(r.inputtype), spooldir, r.dither, stopped);
    }
    shape s = shapeof(r, inname, in ? std::optional(std::pair(in->rate(), in->channels())) : r.impulselike);
    if (in && !in->exact()) {
        if (hooks.progress) hooks.progress(0.0, "Reading");
        // The shape comes before the spool because its frame limit bounds how much is read.
        const bool whole = in->spool(spooldir, s.most, stopped);
        // Asked before the length, so that a stop is not told as a file too long.
        if (stopped()) throw failure(EXIT_INTERRUPTED, "interrupted; nothing was written");
        if (!whole) throw failure(EXIT_INPUT, inname + " is too long: " + s.limit);
        if (const std::optional<std::string> why = in->damaged()) {
            const std::string told = inname + " is damaged: " + *why + "; " +
                                     durationtext(static_cast<double>(in->frames()) / in->rate()) +
                                     " of it could be decoded";
            if (r.strict) throw failure(EXIT_INPUT, told);
            if (hooks.note) hooks.note("warning: " + told);
        }
    }
    return s;
}

inputfacts factsof(const decoder& in) {
    inputfacts f;
    f.rate = in.rate();
    f.channels = in.channels();
    f.frames = in.frames();
    f.promised = in.promised();
    f.finer = in.finer();
    f.dithered = in.dithered();
    f.format = in.format();
    f.tags = in.tags();
    f.plain16 = in.plain16();
    f.plainbigendian = f.plain16 && in.plainbigendian();
    // The size is in bytes, two to a sample: 44100 stereo frames make 176400.
    f.inplace = in.inplace(f.frames * 2 * f.channels);
    return f;
}

}  // namespace vaultrine::cli
