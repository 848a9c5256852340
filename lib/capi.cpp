// The C interface over the C++ one: no exception crosses it; each failure
// becomes its status and leaves its message for vaultrine_message().
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "cli/command.h"
#include "vaultrine/vaultrine.h"
#include "vaultrine/vaultrine.hpp"

// Puts a C face on the C++ library: each opaque handle is a heap struct holding one C++ object by
// value, created by a call with an out pointer and deleted by its free function. A call that can
// fail first checks its pointers, then does the C++ work inside guarded(), which turns an
// exception into a status and keeps its text in the thread's lastmessage. Calls that give a result
// go through rendered(), which adds the result handle. Both file renders end in
// vaultrine_render_file_with(), which brings the caller's option struct to this library's layout
// first.
struct vaultrine_network {
    vaultrine::network n;
};

// Owns the samples and strings that the accessors below hand out as bare pointers, so those
// pointers end with vaultrine_result_free().
struct vaultrine_result {
    vaultrine::result r;
};

struct vaultrine_stream {
    vaultrine::stream s;
};

namespace {

// One per thread, so a failure on another thread cannot replace the text a caller is about to
// read. Success does not clear it, and the next failure on the thread may invalidate a pointer got
// from vaultrine_message().
thread_local std::string lastmessage;

int failed(int status, const char* what) {
    try {
        // The assignment may allocate and so throw; the earlier message then stays.
        lastmessage = what;
    } catch (...) {
        // No memory even for the message: the status alone.
    }
    return status;
}

// The order of the handlers matters: vaultrine::error and std::bad_alloc both derive from
// std::exception, so the general handler placed first would turn a usage error's code 1 into 4.
template <class body>
int guarded(body&& run) {
    try {
        run();
        return VAULTRINE_OK;
    } catch (const vaultrine::error& e) {
        return failed(e.code(), e.what());
    } catch (const std::bad_alloc&) {
        return failed(VAULTRINE_WORKER, "out of memory");
    } catch (const std::exception& e) {
        return failed(VAULTRINE_WORKER, e.what());
    } catch (...) {
        return failed(VAULTRINE_WORKER, "an unknown failure");
    }
}

int nonetwork() { return failed(VAULTRINE_USAGE, "no network given"); }

// A C callback as the C++ one.
vaultrine::options optionsof(int threads, vaultrine_progress progress, void* context) {
    vaultrine::options o;
    o.threads = threads;
    // Without a callback o.progress stays an empty function, which can be told from a set one; a
    // lambda around a null pointer would look set and crash when called.
    if (progress != nullptr) o.progress = [progress, context](double done) { return progress(context, done) != 0; };
    return o;
}

// A later field could hide in tail padding, where a library that does not
// know it would not look: the struct ends with its last field.
static_assert(offsetof(vaultrine_file_options, context) + sizeof(void*) == sizeof(vaultrine_file_options));
// The size of the first vaultrine_file_options; later ones only add fields
// after it, each 0 by default.
constexpr std::size_t FILEOPTIONSFIRST = sizeof(vaultrine_file_options);

// Takes a function, not a string, so that the text is put together inside guarded(): running out
// of memory there becomes a status too instead of an exception reaching C.
int refused(const std::function<std::string()>& message) {
    return guarded([&] { throw vaultrine::error(VAULTRINE_USAGE, message()); });
}

int badsize(std::size_t size) {
    return refused([&] {
        return "the file options are " + std::to_string(size) +
               " bytes, fewer than any vaultrine_file_options: fill them with "
               "vaultrine_file_options_init(&o, sizeof o)";
    });
}

// Sets only the defaults that are not 0, so the struct must be zeroed beforehand.
void defaults(vaultrine_file_options& o) {
    o.threads = 1;
    o.bits = 16;
}

template <class body>
int rendered(vaultrine_result** out, body&& make) {
    if (out == nullptr) return failed(VAULTRINE_USAGE, "no place for the result given");
    *out = nullptr;
    // *out is assigned only after make() has returned and the handle is built. If make() throws,
    // the new expression releases its memory and *out stays NULL, which vaultrine_result_free()
    // accepts.
    return guarded([&] { *out = new vaultrine_result{make()}; });
}

}  // namespace

extern "C" {

const char* vaultrine_message(void) { return lastmessage.c_str(); }

const char* vaultrine_version(void) { return vaultrine::cli::VERSION; }

int vaultrine_network_new(vaultrine_network** out) {
    if (out == nullptr) return failed(VAULTRINE_USAGE, "no place for the network given");
    *out = nullptr;
    return guarded([&] { *out = new vaultrine_network{}; });
}

void vaultrine_network_free(vaultrine_network* n) { delete n; }

// A null name is passed on as "", here and in the setters below, because building a string_view
// from a null pointer is undefined; the C++ call then judges the empty text.
int vaultrine_preset(vaultrine_network* n, const char* name) {
    if (n == nullptr) return nonetwork();
    return guarded([&] { n->n.preset(name == nullptr ? "" : name); });
}

int vaultrine_tap(vaultrine_network* n, const char* text) {
    if (n == nullptr) return nonetwork();
    return guarded([&] { n->n.tap(text == nullptr ? "" : text); });
}

int vaultrine_set(vaultrine_network* n, const char* knob, double value) {
    if (n == nullptr) return nonetwork();
    return guarded([&] { n->n.set(knob == nullptr ? "" : knob, value); });
}

int vaultrine_tail(vaultrine_network* n, const char* time) {
    if (n == nullptr) return nonetwork();
    return guarded([&] { n->n.tail(time == nullptr ? "" : time); });
}

int vaultrine_dither(vaultrine_network* n, int on) {
    if (n == nullptr) return nonetwork();
    return guarded([&] { n->n.dither(on != 0); });
}

int vaultrine_render(const vaultrine_network* n, const int16_t* samples, size_t frames, int channels, int rate,
                     int threads, vaultrine_progress progress, void* context, vaultrine_result** out) {
    // Returns before rendered() clears *out, so without a network *out keeps what the caller had
    // in it.
    if (n == nullptr) return nonetwork();
    return rendered(out, [&] {
        return vaultrine::render(n->n, samples, frames, channels, rate, optionsof(threads, progress, context));
    });
}

int vaultrine_render_float(const vaultrine_network* n, const float* samples, size_t frames, int channels, int rate,
                           int threads, vaultrine_progress progress, void* context, vaultrine_result** out) {
    if (n == nullptr) return nonetwork();
    return rendered(out, [&] {
        return vaultrine::render(n->n, samples, frames, channels, rate, optionsof(threads, progress, context));
    });
}

int vaultrine_impulse(const vaultrine_network* n, int rate, const char* length, int threads,
                      vaultrine_progress progress, void* context, vaultrine_result** out) {
    if (n == nullptr) return nonetwork();
    return rendered(out, [&] {
        return vaultrine::impulse(n->n, rate, length == nullptr ? "" : length, optionsof(threads, progress, context));
    });
}

int vaultrine_render_file(const vaultrine_network* n, const char* input, const char* output, int threads,
                          vaultrine_result** out) {
    vaultrine_file_options o;
    vaultrine_file_options_init(&o, sizeof o);
    o.threads = threads;
    return vaultrine_render_file_with(n, input, output, &o, out);
}

int vaultrine_file_options_init(vaultrine_file_options* o, size_t size) {
    if (o == nullptr) return failed(VAULTRINE_USAGE, "no place for the file options given");
    if (size < FILEOPTIONSFIRST) return badsize(size);
    // Only what the caller's header has: a later library's fields would lie
    // past the caller's struct.
    std::memset(static_cast<void*>(o), 0, size);
    // Has to follow the memset, which would wipe the 1 and the 16.
    defaults(*o);
    o->size = size;
    return VAULTRINE_OK;
}

// Works on a local copy that starts at the defaults, so a null `given` needs no path of its own.
int vaultrine_render_file_with(const vaultrine_network* n, const char* input, const char* output,
                               const vaultrine_file_options* given, vaultrine_result** out) {
    if (n == nullptr) return nonetwork();
    if (input == nullptr || output == nullptr) return failed(VAULTRINE_USAGE, "give INPUT and OUTPUT");
    vaultrine_file_options o{};
    defaults(o);
    if (given != nullptr) {
        // Checked before any other field is read, since the size alone tells how many bytes may be
        // read at `given`.
        if (given->size < FILEOPTIONSFIRST) return badsize(given->size);
        // A later header's fields this library does not know: at their
        // default they ask for nothing, set they would be ignored.
        const auto* bytes = reinterpret_cast<const unsigned char*>(given);
        // Example with a 64-byte struct here: a caller's 72 bytes have bytes 64 to 71 examined,
        // and one that is not 0 refuses the call. At equal sizes the range is empty.
        if (std::any_of(bytes + std::min(given->size, sizeof o), bytes + given->size, [](unsigned char b) { return b != 0; })) {
            return refused([] {
                return std::string("the file options set one that libvaultrine ") + vaultrine::cli::VERSION +
                       " does not know (from a later header)";
            });
        }
        // Copies no more than both sides have: 64 of those 72 bytes. The strings are copied as
        // pointers only; their text is read below, during the call.
        std::memcpy(static_cast<void*>(&o), given, std::min(given->size, sizeof o));
    }
    return rendered(out, [&] {
        vaultrine::fileoptions fo;
        fo.threads = o.threads;
        // A null pointer becomes "", as a std::string must not be built from null.
        fo.inputtype = o.inputtype == nullptr ? "" : o.inputtype;
        fo.outputtype = o.outputtype == nullptr ? "" : o.outputtype;
        fo.noclobber = o.noclobber != 0;
        fo.strict = o.strict != 0;
        fo.bits = o.bits;
        fo.rate = o.rate;
        if (o.progress != nullptr) {
            fo.progress = [progress = o.progress, context = o.context](double done) { return progress(context, done) != 0; };
        }
        return vaultrine::renderfile(n->n, input, output, fo);
    });
}

int vaultrine_stream_new(const vaultrine_network* n, int channels, int rate, int threads, vaultrine_stream** out) {
    if (out == nullptr) return failed(VAULTRINE_USAGE, "no place for the stream given");
    *out = nullptr;
    // Comes after *out is cleared, so a missing network leaves the caller a NULL stream.
    if (n == nullptr) return nonetwork();
    return guarded([&] { *out = new vaultrine_stream{vaultrine::stream(n->n, channels, rate, optionsof(threads, nullptr, nullptr))}; });
}

// Fills in samples, channels and frames only; rate, clipping counts and notices keep their zero or
// empty defaults in a push's result.
int vaultrine_stream_push(vaultrine_stream* s, const int16_t* samples, size_t frames, vaultrine_result** out) {
    if (s == nullptr) return failed(VAULTRINE_USAGE, "no stream given");
    return rendered(out, [&] {
        vaultrine::result r;
        r.samples = s->s.push(samples, frames);
        r.channels = s->s.channels();
        // Samples are interleaved, so 882 of them in 2 channels are 441 frames. The max keeps a
        // channel count of 0 from dividing by zero.
        r.frames = static_cast<std::int64_t>(r.samples.size()) / std::max(1, r.channels);
        return r;
    });
}

// Neither success nor failure deletes the stream; the caller still frees it.
int vaultrine_stream_finish(vaultrine_stream* s, vaultrine_result** out) {
    if (s == nullptr) return failed(VAULTRINE_USAGE, "no stream given");
    return rendered(out, [&] { return s->s.finish(); });
}

void vaultrine_stream_free(vaultrine_stream* s) { delete s; }

// Points into the result's own vector. For an empty result the pointer may or may not be NULL, so
// go by vaultrine_result_count(). A null handle is accepted here and below, with NULL, 0 or "" as
// the answer.
const int16_t* vaultrine_result_samples(const vaultrine_result* r) { return r == nullptr ? nullptr : r->r.samples.data(); }
size_t vaultrine_result_count(const vaultrine_result* r) { return r == nullptr ? 0 : r->r.samples.size(); }
int64_t vaultrine_result_frames(const vaultrine_result* r) { return r == nullptr ? 0 : r->r.frames; }
int vaultrine_result_channels(const vaultrine_result* r) { return r == nullptr ? 0 : r->r.channels; }
int vaultrine_result_rate(const vaultrine_result* r) { return r == nullptr ? 0 : r->r.rate; }
uint64_t vaultrine_result_inputclipped(const vaultrine_result* r) { return r == nullptr ? 0 : r->r.inputclipped; }
uint64_t vaultrine_result_outputclipped(const vaultrine_result* r) { return r == nullptr ? 0 : r->r.outputclipped; }
uint64_t vaultrine_result_outputwrapped(const vaultrine_result* r) { return r == nullptr ? 0 : r->r.outputwrapped; }
const char* vaultrine_result_ringout(const vaultrine_result* r) { return r == nullptr ? "" : r->r.ringout.c_str(); }
size_t vaultrine_result_notices(const vaultrine_result* r) { return r == nullptr ? 0 : r->r.notices.size(); }
// The null test must stand first, as the bound is read through r. With 2 notices, 0 and 1 give
// text and 2 gives NULL, so a loop may also stop at NULL.
const char* vaultrine_result_notice(const vaultrine_result* r, size_t i) {
    return r == nullptr || i >= r->r.notices.size() ? nullptr : r->r.notices[i].c_str();
}
void vaultrine_result_free(vaultrine_result* r) { delete r; }

}  // extern "C"
