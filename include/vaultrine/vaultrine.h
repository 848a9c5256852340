/* libvaultrine's C interface: the multi-tap echo of the vaultrine command,
 * in the caller's process. Handles are opaque; every call that can fail
 * returns a status, VAULTRINE_OK (0) or the command's exit code for the
 * failure, and leaves the command's message for vaultrine_message(). A
 * render runs on the calling thread and at most threads - 1 more; any number
 * may run at once. See vaultrine.hpp for what each call takes. */
#ifndef VAULTRINE_H
#define VAULTRINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum vaultrine_status {
    VAULTRINE_OK = 0,
    VAULTRINE_USAGE = 1,   /* a bad tap, value, preset or argument */
    VAULTRINE_INPUT = 2,   /* the samples cannot be taken */
    VAULTRINE_OUTPUT = 3,
    VAULTRINE_WORKER = 4,  /* the echo could not run (memory, too) */
    VAULTRINE_INTERRUPTED = 130
};

typedef struct vaultrine_network vaultrine_network;
typedef struct vaultrine_result vaultrine_result;
typedef struct vaultrine_stream vaultrine_stream;

/* The share done, 0..1; returning 0 stops the render (VAULTRINE_INTERRUPTED). */
typedef int (*vaultrine_progress)(void* context, double done);

/* The message of this thread's last failed call; "" before any. It stays
 * until this thread's next failed call. */
const char* vaultrine_message(void);

/* The library's version, "0.1.0". */
const char* vaultrine_version(void);

int vaultrine_network_new(vaultrine_network** out);
void vaultrine_network_free(vaultrine_network* n);
/* --preset NAME (built in, or a FILE.json). */
int vaultrine_preset(vaultrine_network* n, const char* name);
/* --tap TEXT, e.g. "250ms:0.5:x" or "1/4.:0.3". */
int vaultrine_tap(vaultrine_network* n, const char* text);
/* A knob by its preset key: dry, feedback, damp, cross, separate, dcdiv,
 * bpm, ringout, channels. */
int vaultrine_set(vaultrine_network* n, const char* knob, double value);
/* --tail TIME. */
int vaultrine_tail(vaultrine_network* n, const char* time);
/* --no-dither when 0. */
int vaultrine_dither(vaultrine_network* n, int on);

/* frames x channels interleaved samples at rate Hz through the network:
 * the input and its ring-out into *out, to be freed with
 * vaultrine_result_free. progress may be NULL. */
int vaultrine_render(const vaultrine_network* n, const int16_t* samples, size_t frames, int channels, int rate,
                     int threads, vaultrine_progress progress, void* context, vaultrine_result** out);
/* The same for samples with full scale at +-1.0, reduced to 16 bits as the
 * command reduces a float file (dithered unless vaultrine_dither(n, 0)). */
int vaultrine_render_float(const vaultrine_network* n, const float* samples, size_t frames, int channels, int rate,
                           int threads, vaultrine_progress progress, void* context, vaultrine_result** out);
/* --impulse: length as --length takes it, or NULL or "" for the ring-out. */
int vaultrine_impulse(const vaultrine_network* n, int rate, const char* length, int threads,
                      vaultrine_progress progress, void* context, vaultrine_result** out);

/* INPUT into OUTPUT as `vaultrine [options] INPUT OUTPUT` writes it, OUTPUT's
 * format from its extension; *out holds no samples. */
int vaultrine_render_file(const vaultrine_network* n, const char* input, const char* output, int threads,
                          vaultrine_result** out);

/* The command's options for a file render. Fill it with
 * vaultrine_file_options_init(&o, sizeof o), then set what you need: the
 * size tells the library which fields your header had, so that a program
 * built against this header runs with a later library, and one built
 * against a later header is refused by this one only where it sets an
 * option this one does not know. Fields are only ever added at the end,
 * each 0 by default. */
typedef struct vaultrine_file_options {
    size_t size;             /* sizeof(vaultrine_file_options) as you built it */
    int threads;             /* 1 or more (1) */
    /* -t before INPUT, where its data cannot tell: "raw" is read as the command
     * reads it, 16-bit stereo at 44.1 kHz. NULL or "" for none. */
    const char* inputtype;
    const char* outputtype;  /* -t before OUTPUT, over its extension; NULL or "" for none */
    int noclobber;           /* -n when not 0: an existing OUTPUT is refused */
    int strict;              /* --strict when not 0: a damaged input is an error, not a warning */
    int bits;                /* -b: OUTPUT's bits per sample, 16, 24 or 32 (16) */
    int rate;                /* -r before OUTPUT: the rate it is resampled to; 0 keeps the input's (0) */
    /* Told the share done, on the calling thread; returning 0 stops the render
     * (VAULTRINE_INTERRUPTED), OUTPUT as it was. NULL for none. */
    vaultrine_progress progress;
    void* context;           /* given to progress */
} vaultrine_file_options;

/* The defaults above into the `size` bytes at o, size set: pass sizeof *o. */
int vaultrine_file_options_init(vaultrine_file_options* o, size_t size);
/* vaultrine_render_file with the options o (NULL: the defaults). The strings
 * are read during the call only. */
int vaultrine_render_file_with(const vaultrine_network* n, const char* input, const char* output,
                               const vaultrine_file_options* o, vaultrine_result** out);

/* A render fed as it goes (vaultrine::stream): each push gives the output
 * finished since the one before as a result of its own, finish the rest and
 * the whole stream's frames, clipping and notices. A stream takes 2
 * threads at least. */
int vaultrine_stream_new(const vaultrine_network* n, int channels, int rate, int threads, vaultrine_stream** out);
int vaultrine_stream_push(vaultrine_stream* s, const int16_t* samples, size_t frames, vaultrine_result** out);
int vaultrine_stream_finish(vaultrine_stream* s, vaultrine_result** out);
void vaultrine_stream_free(vaultrine_stream* s);

const int16_t* vaultrine_result_samples(const vaultrine_result* r); /* interleaved */
/* The samples it holds: frames x channels, but after a stream's finish the rest only. */
size_t vaultrine_result_count(const vaultrine_result* r);
int64_t vaultrine_result_frames(const vaultrine_result* r);
int vaultrine_result_channels(const vaultrine_result* r);
int vaultrine_result_rate(const vaultrine_result* r);
uint64_t vaultrine_result_inputclipped(const vaultrine_result* r);
uint64_t vaultrine_result_outputclipped(const vaultrine_result* r);
/* Output samples that wrapped around 16 bits. */
uint64_t vaultrine_result_outputwrapped(const vaultrine_result* r);
/* The summary's note where the ring-out was cut at its last sound
 * ("ring-out: 4.21 s kept, 6.10 s of digital silence dropped"), or "". */
const char* vaultrine_result_ringout(const vaultrine_result* r);
/* The warnings and notes the command would print, "warning: ..." and "note: ...". */
size_t vaultrine_result_notices(const vaultrine_result* r);
const char* vaultrine_result_notice(const vaultrine_result* r, size_t i);
void vaultrine_result_free(vaultrine_result* r);

#ifdef __cplusplus
}
#endif

#endif
