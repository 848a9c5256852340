/* The C interface's file render with the command's file options, from C:
 * each option against the command given the same one (its bytes, or its
 * refusal's code and message, OUTPUT as it was), progress told and able to
 * stop, and the options' size as a later header or library sees it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <sndfile.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vaultrine/vaultrine.h"

extern char** environ;

/* A failed check is counted and the run goes on; main turns the count into the exit code. */
static int failures = 0;

/* The message arguments are evaluated only when cond is false, and after it, so a
   vaultrine_message() there tells of the call made inside cond. */
#define CHECK(cond, ...)                                                   \
    do {                                                                   \
        if (!(cond)) {                                                     \
            ++failures;                                                    \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond);     \
            fprintf(stderr, __VA_ARGS__);                                  \
            fputc('\n', stderr);                                           \
        }                                                                  \
    } while (0)

static char dir[1024];

/* A path under dir, in one of eight buffers used in turn, so several can stand in one call. The
   ninth call overwrites the first, so a path needed for longer is copied, as filecases does with
   its outputs. */
static const char* at(const char* name) {
    static char paths[8][4096];
    static int next = 0;
    char* p = paths[next++ % 8];
    if (snprintf(p, sizeof paths[0], "%s/%s", dir, name) >= (int)sizeof paths[0]) exit(2);
    return p;
}

/* A file's bytes, NUL-terminated; NULL where there is none. */
static char* slurp(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t have = 0, room = 65536;
    /* One byte beyond room is kept for the final NUL. The caller frees the buffer. */
    char* all = malloc(room + 1);
    for (size_t got; all != NULL && (got = fread(all + have, 1, room - have, f)) > 0;) {
        have += got;
        /* A full buffer doubles, from 65536 to 131072 at first. Without this, room - have would be
           0, fread would return 0, and a longer file would look ended. */
        if (have == room) all = realloc(all, (room *= 2) + 1);
    }
    fclose(f);
    if (all == NULL) return NULL;
    all[have] = '\0';
    if (size != NULL) *size = have;
    return all;
}

static void writetext(const char* path, const char* text) {
    FILE* f = fopen(path, "wb");
    /* fclose is checked too, because buffered text may fail to be written only there. Exit code 2
       means the test could not be set up, as against 1 for failed checks. */
    if (f == NULL || fputs(text, f) < 0 || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", path);
        exit(2);
    }
}

/* "same", "differ" or "missing": the two files' bytes. */
static const char* compared(const char* a, const char* b) {
    size_t na = 0, nb = 0;
    char* x = slurp(a, &na);
    char* y = slurp(b, &nb);
    /* The sizes are compared first, so memcmp stays inside both buffers. A file that cannot be
       read counts as missing even when the other is missing too, so two absent outputs are not
       "same". */
    const char* told = x == NULL || y == NULL ? "missing" : na == nb && memcmp(x, y, na) == 0 ? "same" : "differ";
    free(x);
    free(y);
    return told;
}

static int exists(const char* path) {
    struct stat st;
    /* lstat does not follow a link, so even a link that leads nowhere counts as something at path. */
    return lstat(path, &st) == 0;
}

static void removeall(const char* path) {
    char* argv[] = {"rm", "-rf", (char*)path, NULL};
    pid_t pid;
    if (posix_spawnp(&pid, "rm", NULL, NULL, argv, environ) == 0) waitpid(pid, NULL, 0);
}

/* A tone and a little noise, the same on every run. */
static void writesignal(const char* path, int format, int channels, int rate, long frames) {
    SF_INFO info = {0};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(path, SFM_WRITE, &info);
    if (f == NULL) {
        fprintf(stderr, "cannot write %s: %s\n", path, sf_strerror(NULL));
        exit(2);
    }
    /* Room for 4096 frames of two channels, so channels may be 1 or 2. 40000 frames go out as nine
       full pieces and one of 3136. */
    short piece[4096 * 2];
    unsigned noise = 12345;
    for (long done = 0; done < frames;) {
        const long now = frames - done < 4096 ? frames - done : 4096;
        for (long i = 0; i < now; ++i) {
            for (int c = 0; c < channels; ++c) {
                noise = noise * 1103515245u + 12345u;
                /* done + i carries the phase on from piece to piece, and 1 + c gives the second
                   channel twice the frequency, so the two channels differ. */
                const double tone = 9000.0 * sin(0.013 * (double)(done + i) * (1 + c));
                /* noise >> 20 leaves 12 bits, 0 to 4095, so the noise runs from -2048 to 2047.
                   With a tone of at most 9000 either way the sum stays within 11048 and fits a
                   short. */
                piece[i * channels + c] = (short)(tone + (double)((int)(noise >> 20) - 2048));
            }
        }
        sf_writef_short(f, piece, now);
        done += now;
    }
    sf_close(f);
}

static const char* commandpath(void) {
    const char* v = getenv("VAULTRINE_TEST_CLI");
    return v != NULL && *v != '\0' ? v : VAULTRINE_CLI_PATH;
}

/* The command run on argv (argv[0] ignored), its standard error into
 * dir/stderr; its exit code. */
static int runcommand(char** argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    /* Truncated at each run, so lastline sees the latest command's messages only. */
    posix_spawn_file_actions_addopen(&fa, 2, at("stderr"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    /* Callers leave slot 0 free and start their words at 1. */
    argv[0] = (char*)commandpath();
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &fa, NULL, argv, environ) != 0 || waitpid(pid, &status, 0) != pid) {
        fprintf(stderr, "cannot run %s: %s\n", argv[0], strerror(errno));
        exit(2);
    }
    posix_spawn_file_actions_destroy(&fa);
    /* A command killed by a signal gives 128 plus the signal's number, as a shell does: 139 for
       signal 11. */
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* The command's last line on standard error without its "vaultrine: ",
 * its OUTPUT's name "command-out" told as the library's, "library-out". */
static char* lastline(void) {
    /* Makes the command's refusal comparable with vaultrine_message(), which is expected without
       the prefix and with the library's own output name. The caller frees the result, which is
       allocated even when there is no text. */
    char* all = slurp(at("stderr"), NULL);
    if (all == NULL) return strdup("");
    size_t n = strlen(all);
    while (n > 0 && all[n - 1] == '\n') all[--n] = '\0';
    const char* line = strrchr(all, '\n');
    line = line == NULL ? all : line + 1;
    if (strncmp(line, "vaultrine: ", 11) == 0) line += 11;
    char* out = strdup(line);
    free(all);
    /* Both names are 11 characters, so each is overwritten in place without moving the rest. The
       search goes on after the replaced name. */
    for (char* name = out; (name = strstr(name, "command-out")) != NULL; name += 11) memcpy(name, "library-out", 11);
    return out;
}

/* The network the library renders. Its taps and feedback must stay the same as the words in
   NETWORK, or the command's and the library's files would differ for that reason alone. The caller
   frees it. */
static vaultrine_network* network(void) {
    vaultrine_network* n = NULL;
    if (vaultrine_network_new(&n) != VAULTRINE_OK || vaultrine_tap(n, "250ms:0.5") != VAULTRINE_OK ||
        vaultrine_tap(n, "375ms:0.3,410ms:0.25") != VAULTRINE_OK || vaultrine_set(n, "feedback", 20) != VAULTRINE_OK) {
        fprintf(stderr, "cannot make the network: %s\n", vaultrine_message());
        exit(2);
    }
    return n;
}
static const char* const NETWORK[] = {"--tap", "250ms:0.5", "--tap", "375ms:0.3,410ms:0.25", "--feedback", "20"};
enum { NETWORKWORDS = sizeof NETWORK / sizeof NETWORK[0] };

/* What a case must show besides the command's bytes or refusal, so that
 * the option is seen to do what it is for. */
enum shows { NOTHING, BITS24, RATE, TYPEFLAC, SHORTWARNING };

struct filecase {
    const char* name;
    const char* input;
    const char* output;
    /* Given to the library alone: the command gets no thread option, so the case with 4 also asks
       that the bytes do not depend on the count. */
    int threads;
    const char* inputtype;
    const char* outputtype;
    /* A bits of 16 and a rate of 0 stand for the defaults: the command is then run without -b or
       -r, while the library is given the values as they are. */
    int noclobber, strict, bits, rate;
    int existing;  /* OUTPUT is there before the render */
    int status;    /* the command's exit code, the library's status */
    enum shows also;
};

/* Plain text and not audio, so a rendered or half-written file cannot be taken for it. */
static const char* const KEPT = "not to be replaced";

static void filecases(void) {
    /* Each refusal runs with an OUTPUT already there, so that it can be seen to survive. The last
       row but one combines a rate, a depth and a type given apart from the extension, from a mono
       input. */
    const struct filecase cases[] = {
        {"the defaults", "stereo.wav", "out.wav", 1, NULL, NULL, 0, 0, 16, 0, 0, VAULTRINE_OK, NOTHING},
        {"threads for the driver", "stereo.wav", "out.wav", 4, NULL, NULL, 0, 0, 16, 0, 0, VAULTRINE_OK, NOTHING},
        {"-t raw before INPUT", "in.bin", "out.aiff", 1, "raw", NULL, 0, 0, 16, 0, 0, VAULTRINE_OK, NOTHING},
        {"-t flac before OUTPUT, over its extension", "stereo.wav", "out.bin", 1, NULL, "flac", 0, 0, 16, 0, 0,
         VAULTRINE_OK, TYPEFLAC},
        {"-t of a format that is none", "stereo.wav", "out.wav", 1, NULL, "nosuch", 0, 0, 16, 0, 1, VAULTRINE_USAGE,
         NOTHING},
        {"-n, OUTPUT there", "stereo.wav", "out.wav", 1, NULL, NULL, 1, 0, 16, 0, 1, VAULTRINE_OUTPUT, NOTHING},
        {"-n, OUTPUT not there", "stereo.wav", "out.wav", 1, NULL, NULL, 1, 0, 16, 0, 0, VAULTRINE_OK, NOTHING},
        {"no -n, OUTPUT replaced", "stereo.wav", "out.wav", 1, NULL, NULL, 0, 0, 16, 0, 1, VAULTRINE_OK, NOTHING},
        {"a damaged input, a warning", "short.wav", "out.wav", 1, NULL, NULL, 0, 0, 16, 0, 0, VAULTRINE_OK,
         SHORTWARNING},
        {"a damaged input, --strict", "short.wav", "out.wav", 1, NULL, NULL, 0, 1, 16, 0, 1, VAULTRINE_INPUT, NOTHING},
        {"a whole input, --strict", "stereo.wav", "out.wav", 1, NULL, NULL, 0, 1, 16, 0, 0, VAULTRINE_OK, NOTHING},
        {"-b 24", "stereo.wav", "out.flac", 1, NULL, NULL, 0, 0, 24, 0, 0, VAULTRINE_OK, BITS24},
        {"-b 24 in a container without it", "stereo.wav", "out.ogg", 1, NULL, NULL, 0, 0, 24, 0, 1, VAULTRINE_OUTPUT,
         NOTHING},
        {"-b 20", "stereo.wav", "out.wav", 1, NULL, NULL, 0, 0, 20, 0, 1, VAULTRINE_USAGE, NOTHING},
        {"-r 44100", "stereo.wav", "out.wav", 1, NULL, NULL, 0, 0, 16, 44100, 0, VAULTRINE_OK, RATE},
        {"-r 22050, -b 24, -t w64", "mono.aiff", "out.snd", 2, NULL, "w64", 0, 0, 24, 22050, 0, VAULTRINE_OK, RATE},
        {"-r 500", "stereo.wav", "out.wav", 1, NULL, NULL, 0, 0, 16, 500, 1, VAULTRINE_USAGE, NOTHING},
    };
    vaultrine_network* n = network();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const struct filecase* c = &cases[i];
        char bycommand[4096], bylibrary[4096], bits[16], rate[16];
        /* Copied out of the buffers of at(), which later calls reuse, and with room to append the
           extension. */
        snprintf(bycommand, sizeof bycommand, "%s", at("command-out"));
        snprintf(bylibrary, sizeof bylibrary, "%s", at("library-out"));
        /* The part from the first dot on, so c->output must have one. out.flac gives
           command-out.flac and library-out.flac, which keeps the extension the case is about. */
        strcat(bycommand, strchr(c->output, '.'));
        strcat(bylibrary, strchr(c->output, '.'));
        if (c->existing) {
            writetext(bycommand, KEPT);
            writetext(bylibrary, KEPT);
        }
        /* The command given the same options, in its order: -t before the
         * file it names, -b and -r before OUTPUT. */
        char* argv[32] = {0};
        /* Slot 0 is filled in by runcommand. With every option given the line is 19 words, so argv
           keeps a NULL after the last one, which posix_spawn needs. */
        int k = 1;
        if (c->noclobber) argv[k++] = "-n";
        if (c->strict) argv[k++] = "--strict";
        for (int w = 0; w < NETWORKWORDS; ++w) argv[k++] = (char*)NETWORK[w];
        if (c->inputtype != NULL) {
            argv[k++] = "-t";
            argv[k++] = (char*)c->inputtype;
        }
        argv[k++] = (char*)at(c->input);
        if (c->bits != 16) {
            snprintf(bits, sizeof bits, "%d", c->bits);
            argv[k++] = "-b";
            argv[k++] = bits;
        }
        if (c->rate != 0) {
            snprintf(rate, sizeof rate, "%d", c->rate);
            argv[k++] = "-r";
            argv[k++] = rate;
        }
        if (c->outputtype != NULL) {
            argv[k++] = "-t";
            argv[k++] = (char*)c->outputtype;
        }
        argv[k++] = bycommand;
        const int rc = runcommand(argv);
        char* told = lastline();

        vaultrine_file_options o;
        /* Sets the size and the defaults first; the fields a case covers are then written over
           them, and progress stays off. */
        CHECK(vaultrine_file_options_init(&o, sizeof o) == VAULTRINE_OK, "%s", c->name);
        o.threads = c->threads;
        o.inputtype = c->inputtype;
        o.outputtype = c->outputtype;
        o.noclobber = c->noclobber;
        o.strict = c->strict;
        o.bits = c->bits;
        o.rate = c->rate;
        vaultrine_result* r = NULL;
        const int status = vaultrine_render_file_with(n, at(c->input), bylibrary, &o, &r);

        CHECK(rc == c->status, "%s: the command's exit code is %d: %s", c->name, rc, told);
        CHECK(status == c->status, "%s: the status is %d: %s", c->name, status, vaultrine_message());
        if (c->status == VAULTRINE_OK) {
            CHECK(strcmp(compared(bycommand, bylibrary), "same") == 0, "%s: the files are %s", c->name,
                  compared(bycommand, bylibrary));
            CHECK(r != NULL && vaultrine_result_count(r) == 0, "%s: samples in a file render's result", c->name);
            SF_INFO info = {0};
            SNDFILE* f = sf_open(bylibrary, SFM_READ, &info);
            CHECK(f != NULL, "%s: the output does not open", c->name);
            if (f != NULL) sf_close(f);
            CHECK(r != NULL && info.frames == vaultrine_result_frames(r), "%s: %lld frames, told %lld", c->name,
                  (long long)info.frames, r == NULL ? -1LL : (long long)vaultrine_result_frames(r));
            switch (c->also) {
                case NOTHING: break;
                case BITS24:
                    CHECK((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_24, "%s: not 24-bit", c->name);
                    break;
                case RATE:
                    CHECK(info.samplerate == c->rate && vaultrine_result_rate(r) == c->rate, "%s: %d Hz", c->name,
                          info.samplerate);
                    /* Both rate rows come through here, 44100 at 16 bits and 22050 at 24, so a
                       change of rate is seen to keep the chosen depth. */
                    CHECK((info.format & SF_FORMAT_SUBMASK) == (c->bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16),
                          "%s: not at its depth", c->name);
                    break;
                case TYPEFLAC:
                    CHECK((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC, "%s: not FLAC", c->name);
                    break;
                case SHORTWARNING: {
                    int warned = 0;
                    for (size_t w = 0; r != NULL && w < vaultrine_result_notices(r); ++w) {
                        warned |= strstr(vaultrine_result_notice(r, w), " ends before its header says: ") != NULL;
                    }
                    CHECK(warned, "%s: no warning of the short input", c->name);
                    break;
                }
            }
        } else {
            /* The library's message has to be the command's last line word for word, once lastline
               has dropped the prefix and swapped the name. */
            CHECK(strcmp(vaultrine_message(), told) == 0, "%s: the message is \"%s\", the command's \"%s\"", c->name,
                  vaultrine_message(), told);
            CHECK(r == NULL, "%s: a result for a failure", c->name);
            if (c->existing) {
                char* kept = slurp(bylibrary, NULL);
                CHECK(kept != NULL && strcmp(kept, KEPT) == 0, "%s: OUTPUT was not left as it was", c->name);
                free(kept);
            } else {
                CHECK(!exists(bylibrary), "%s: an OUTPUT made by a failure", c->name);
            }
        }
        vaultrine_result_free(r);
        free(told);
        /* Removed after each case, as the names come round again: a row that wants no OUTPUT there
           could otherwise find an earlier row's. */
        unlink(bycommand);
        unlink(bylibrary);
    }
    vaultrine_network_free(n);
}

struct progressseen {
    int calls;
    int stopat;  /* the call that returns 0; 0 for none */
    double last;
    /* Once set it stays set, so a single step back is still known at the end. */
    int backwards;
};

/* The progress callback: nonzero lets the render go on, 0 stops it. calls is at least 1 by the
   comparison, so a stopat of 0 is never met; with 2 the first call returns 1 and the second 0. */
static int told(void* context, double done) {
    struct progressseen* s = context;
    ++s->calls;
    if (done < s->last || done < 0 || done > 1) s->backwards = 1;
    s->last = done;
    return s->calls != s->stopat;
}

static void progress(void) {
    vaultrine_network* n = network();
    char* argv[16] = {0};
    int k = 1;
    for (int w = 0; w < NETWORKWORDS; ++w) argv[k++] = (char*)NETWORK[w];
    argv[k++] = (char*)at("long.wav");
    argv[k++] = (char*)at("command-long.flac");
    CHECK(runcommand(argv) == 0, "the command failed on long.wav");

    /* Told as it goes; the command's bytes all the same. */
    struct progressseen seen = {0, 0, 0, 0};
    vaultrine_file_options o;
    vaultrine_file_options_init(&o, sizeof o);
    o.progress = told;
    o.context = &seen;
    vaultrine_result* r = NULL;
    CHECK(vaultrine_render_file_with(n, at("long.wav"), at("library-long.flac"), &o, &r) == VAULTRINE_OK, "%s",
          vaultrine_message());
    vaultrine_result_free(r);
    /* Three calls or more also show that stopping at the second, below, comes before the render's
       last. */
    CHECK(seen.calls >= 3, "progress told %d times", seen.calls);
    CHECK(!seen.backwards && seen.last > 0.5, "progress went back or out of 0..1, or stopped at %g", seen.last);
    CHECK(strcmp(compared(at("command-long.flac"), at("library-long.flac")), "same") == 0, "the files differ");

    /* Stopped at its second call: interrupted, OUTPUT as it was, nothing
     * left beside it. */
    writetext(at("library-long.flac"), KEPT);
    struct progressseen stopping = {0, 2, 0, 0};
    /* o keeps told as its callback and only the context changes, so seen is left alone. */
    o.context = &stopping;
    r = NULL;
    CHECK(vaultrine_render_file_with(n, at("long.wav"), at("library-long.flac"), &o, &r) == VAULTRINE_INTERRUPTED, "%s",
          vaultrine_message());
    CHECK(r == NULL, "a result for a stopped render");
    CHECK(strcmp(vaultrine_message(), "interrupted; nothing was written") == 0, "the message is \"%s\"",
          vaultrine_message());
    /* Exactly two: after a 0 the library must not call again. */
    CHECK(stopping.calls == 2, "progress told %d times after it said stop", stopping.calls);
    char* kept = slurp(at("library-long.flac"), NULL);
    CHECK(kept != NULL && strcmp(kept, KEPT) == 0, "OUTPUT was not left as it was");
    free(kept);
    vaultrine_network_free(n);
}

/* The size: the defaults as they are documented, a struct too small refused,
 * a later header's struct taken where its fields past this one's are 0 and
 * refused where one is set. */
static void sizes(void) {
    vaultrine_network* n = network();
    vaultrine_file_options o;
    /* Filled with nonzero bytes first, so a default of 0 or NULL is there only if the init wrote
       it. */
    memset(&o, 0xA5, sizeof o);
    CHECK(vaultrine_file_options_init(&o, sizeof o) == VAULTRINE_OK, "%s", vaultrine_message());
    CHECK(o.size == sizeof o && o.threads == 1 && o.inputtype == NULL && o.outputtype == NULL && o.noclobber == 0 &&
              o.strict == 0 && o.bits == 16 && o.rate == 0 && o.progress == NULL && o.context == NULL,
          "the defaults are not the documented ones");
    CHECK(vaultrine_file_options_init(NULL, sizeof o) == VAULTRINE_USAGE, "no options taken");
    CHECK(vaultrine_file_options_init(&o, sizeof o - 1) == VAULTRINE_USAGE, "a short struct taken");

    /* known comes first, so a pointer to it is also the address of the whole, and the size passed
       tells the library how far the struct reaches. */
    struct later {
        vaultrine_file_options known;
        int added;
        int added2;
    } big;
    memset(&big, 0xA5, sizeof big);
    /* sizeof big, not the size of known: the init has to zero the two fields it has no names for. */
    CHECK(vaultrine_file_options_init(&big.known, sizeof big) == VAULTRINE_OK, "%s", vaultrine_message());
    CHECK(big.known.size == sizeof big && big.added == 0 && big.added2 == 0, "a later header's fields not zeroed");

    vaultrine_result* r = NULL;
    CHECK(vaultrine_render_file_with(n, at("stereo.wav"), at("later.wav"), &big.known, &r) == VAULTRINE_OK, "%s",
          vaultrine_message());
    vaultrine_result_free(r);
    CHECK(vaultrine_render_file_with(n, at("stereo.wav"), at("none.wav"), NULL, &r) == VAULTRINE_OK, "%s",
          vaultrine_message());
    vaultrine_result_free(r);
    /* The call without options makes the file that the two before it are compared with. */
    CHECK(vaultrine_render_file(n, at("stereo.wav"), at("plain.wav"), 1, &r) == VAULTRINE_OK, "%s", vaultrine_message());
    vaultrine_result_free(r);
    CHECK(strcmp(compared(at("later.wav"), at("plain.wav")), "same") == 0, "a later header's defaults differ");
    CHECK(strcmp(compared(at("none.wav"), at("plain.wav")), "same") == 0, "no options are not the defaults");

    vaultrine_file_options none;
    vaultrine_file_options_init(&none, sizeof none);
    /* Everything else is at its default, so threads alone can be the reason for the refusal. */
    none.threads = 0;
    CHECK(vaultrine_render_file_with(n, at("stereo.wav"), at("refused.wav"), &none, &r) == VAULTRINE_USAGE &&
              strcmp(vaultrine_message(), "a render takes 1 thread or more, not 0") == 0,
          "no threads taken: \"%s\"", vaultrine_message());

    /* The second added field is set while the first is still 0, so looking at just the first
       unknown field would not be enough. */
    big.added2 = 1;
    r = NULL;
    CHECK(vaultrine_render_file_with(n, at("stereo.wav"), at("refused.wav"), &big.known, &r) == VAULTRINE_USAGE,
          "an option this library does not know was ignored");
    CHECK(strstr(vaultrine_message(), " does not know") != NULL, "the message is \"%s\"", vaultrine_message());
    CHECK(!exists(at("refused.wav")), "OUTPUT made by a refusal");

    /* The render has to check the size for itself: o went through the init, and its size is made
       too small afterwards. */
    o.size = sizeof(size_t);
    CHECK(vaultrine_render_file_with(n, at("stereo.wav"), at("refused.wav"), &o, &r) == VAULTRINE_USAGE,
          "a short struct taken");
    CHECK(strstr(vaultrine_message(), "sizeof") != NULL, "the message is \"%s\"", vaultrine_message());
    vaultrine_network_free(n);
}

int main(void) {
    const char* tmp = getenv("TMPDIR");
    /* An empty TMPDIR counts as unset. mkdtemp then replaces the XXXXXX in dir itself, and at()
       needs the finished name, so this comes before any file is written. */
    snprintf(dir, sizeof dir, "%s/vaultrine-library-c.XXXXXX", tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
    if (mkdtemp(dir) == NULL) {
        fprintf(stderr, "cannot make %s: %s\n", dir, strerror(errno));
        return 2;
    }
    /* Written before short.wav, which is cut from it below. At 32000 Hz its 40000 frames last 1.25
       seconds. */
    writesignal(at("stereo.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 32000, 40000);
    writesignal(at("mono.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 32000, 40000);
    writesignal(at("long.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 44100 * 10);
    /* Headerless: as -t raw reads them, 44.1 kHz stereo. */
    writesignal(at("in.bin"), SF_FORMAT_RAW | SF_FORMAT_PCM_16, 2, 44100, 20000);
    {
        /* Its header promises more than it holds. */
        size_t size = 0;
        char* whole = slurp(at("stereo.wav"), &size);
        FILE* f = fopen(at("short.wav"), "wb");
        /* The first two thirds: the header is at the front and stays whole, still giving the
           length of all 40000 frames. */
        if (whole == NULL || f == NULL || fwrite(whole, 1, size * 2 / 3, f) != size * 2 / 3 || fclose(f) != 0) return 2;
        free(whole);
    }
    filecases();
    progress();
    sizes();
    /* Done before the count is looked at, so failed checks leave no files behind either. */
    removeall(dir);
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("the C file render with options: every case as the command\n");
    return 0;
}
