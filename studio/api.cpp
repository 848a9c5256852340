#include "studio/api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <httplib.h>

#include "cli/failure.h"
#include "cli/formats.h"
#include "cli/knobs.h"
#include "cli/presets.h"
#include "cli/render/plan.h"
#include "cli/text.h"
#include "studio/page.h"
#include "studio/session.h"
#include "studio/sound.h"

namespace vaultrine::studio {

namespace {

using httplib::Request;
using httplib::Response;

constexpr int MAXCOLUMNS = 16384;

// Input and output failures share 422, so the status alone can't tell them apart. guarded
// therefore also passes the exit code to error, which puts it in the body as "code".
int httpstatus(int exitcode) {
    switch (exitcode) {
        case cli::EXIT_USAGE: return 400;
        case cli::EXIT_INPUT:
        case cli::EXIT_OUTPUT: return 422;
        case cli::EXIT_INTERRUPTED: return 409;
        default: return 500;
    }
}

// With a charset, httplib leaves JSON uncompressed: brotli would cost more
// time than sending the bytes over loopback takes.
// Names that are not UTF-8 are shown with U+FFFD rather than failing the answer.
void reply(Response& res, const json& j, int status = 200) {
    res.status = status;
    res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

// A code of 0 means there is no exit code to report, and the "code" key is then left out rather
// than sent as 0.
void error(Response& res, int status, const std::string& text, int code = 0) {
    json j = {{"error", text}};
    if (code != 0) j["code"] = code;
    reply(res, j, status);
}

// Every handler answers errors as {"error": "...", "code": exit code}.
template <typename F>
httplib::Server::Handler guarded(F f) {
    // f is copied into the handler, as it is called long after routes has returned. The order of
    // the catches matters: json::exception derives from std::exception, so behind the general
    // clause a malformed body would answer 500 instead of 400.
    return [f](const Request& req, Response& res) {
        try {
            f(req, res);
        } catch (const refused& e) {
            error(res, e.status, e.what());
        } catch (const cli::failure& e) {
            error(res, httpstatus(e.code), e.what(), e.code);
        } catch (const json::exception& e) {
            error(res, 400, std::string("bad JSON: ") + e.what());
        } catch (const std::exception& e) {
            error(res, 500, e.what());
        }
    };
}

// Nesting is bounded while it is parsed: the JSON library's dump and copy
// recurse, and a body 300,000 levels deep overflowed the stack.
json bodyof(const Request& req) {
    if (req.body.empty()) return json::object();
    if (req.body.size() > JSONLIMIT) throw refused(413, "the body is larger than " + std::to_string(JSONLIMIT / 1024) + " KiB");
    json j = json::parse(req.body, [](int depth, json::parse_event_t event, json&) {
        const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= static_cast<int>(cli::JSONDEPTH)) {
            throw refused(400, "the body's lists and objects nest deeper than " + std::to_string(cli::JSONDEPTH) +
                                   " levels");
        }
        return true;
    });
    if (!j.is_object()) throw refused(400, "the body is a JSON object");
    return j;
}

// Reads an optional member: a missing key and an explicit null both give the fallback, and a value
// that can't convert is refused with 400 naming the key. Numbers convert loosely, so 2.7 read as
// an int gives 2.
template <typename T>
T field(const json& j, const char* key, T fallback) {
    // contains has to come first, because operator[] on a const json requires that the key exists.
    if (!j.contains(key) || j[key].is_null()) return fallback;
    try {
        return j[key].get<T>();
    } catch (const json::exception&) {
        throw refused(400, std::string(key) + " has the wrong type");
    }
}

// A whole number in [lo, hi]: 44100.5, "44100" and 1e30 are refused, never
// truncated or wrapped.
int wholefield(const json& j, const char* key, int fallback, int lo, int hi, const std::string& unit = "") {
    if (!j.contains(key) || j[key].is_null()) return fallback;
    const json& v = j[key];
    const std::string range = std::string(key) + " lies from " + std::to_string(lo) + " to " + std::to_string(hi) + unit;
    if (!v.is_number()) throw refused(400, std::string(key) + " is a number: " + range);
    const double d = v.get<double>();
    if (v.is_number_float() && d != std::trunc(d)) throw refused(400, std::string(key) + " is a whole number: " + range);
    const bool inside = v.is_number_unsigned() ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi) && d >= lo
                                               : d >= lo && d <= hi;
    if (!inside) {
        throw refused(400, range);
    }
    return static_cast<int>(d);
}

// The same for a query's value: digits only.
int wholeparam(const Request& req, const char* key, int fallback, int lo, int hi) {
    if (!req.has_param(key)) return fallback;
    const std::string text = req.get_param_value(key);
    const std::string range = std::string(key) + " lies from " + std::to_string(lo) + " to " + std::to_string(hi);
    long long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') throw refused(400, std::string(key) + " is a whole number: " + range);
        v = std::min<long long>(v * 10 + (c - '0'), 1LL << 40);
    }
    if (text.empty()) throw refused(400, std::string(key) + " is a whole number: " + range);
    if (v < lo || v > hi) throw refused(400, range);
    return static_cast<int>(v);
}

// Reads to the end of the file instead of trusting a size taken beforehand, so a file that grows
// meanwhile still meets the limit. Exactly most bytes are accepted. The check follows each append,
// so the text exceeds the limit by at most one 8192-byte buffer before the throw.
std::string readsmall(const fd& f, const std::string& name, std::size_t most) {
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(f.get(), buf, sizeof buf);
        // A signal can interrupt read before any data arrives; that is no failure, so the read is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw refused(500, "cannot read " + name);
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > most) throw refused(413, name + " is larger than " + std::to_string(most / 1024) + " KiB");
    }
    return text;
}

// The network a body describes, parsed as the command parses its options:
// a preset first (built in, or a file of DIR), then "network" over it, in
// the preset file format.
cli::request requestof(const session& s, const json& body) {
    cli::request r;
    r.quiet = true;
    const std::string preset = field<std::string>(body, "preset", "");
    if (!preset.empty()) {
        r.preset = preset;
        // The size test makes a bare ".json" a preset name, not a file. The comparison is
        // case-sensitive, so "hall.json" is opened in the folder while "hall.JSON" is looked up
        // among the built-in presets.
        if (preset.size() > 5 && preset.substr(preset.size() - 5) == ".json") {
            const fd f = s.box.openfile(preset);
            r.presetdescription = cli::applypresettext(r.net, readsmall(f, preset, JSONLIMIT), preset);
        } else {
            if (preset.find('/') != std::string::npos) throw refused(400, "a preset is a name or a FILE.json of the folder");
            r.presetdescription = cli::applypreset(r.net, preset);
        }
    }
    // Unlike members read through field, an explicit null isn't taken as missing here: it is no
    // object, so it is refused. When a network is given, its description replaces the one from the
    // preset.
    if (body.contains("network")) {
        if (!body["network"].is_object()) throw refused(400, "network is a JSON object in the preset format");
        r.presetdescription = cli::applypresettext(r.net, body["network"].dump(), "network");
    }
    // The check runs once, after both layers are applied, so it judges the combined network that
    // will be rendered and not the preset alone.
    cli::checknetwork(r.net);
    r.dither = field<bool>(body, "dither", true);
    return r;
}

json shapejson(const shape& sh) {
    json peaks = json::array();
    // Peaks keep two decimals, so -3.01299 becomes -3.01. JSON has no infinity, so a peak that
    // isn't finite, as silence gives in decibels, is sent as null.
    for (double p : sh.peakdb) peaks.push_back(std::isfinite(p) ? json(std::round(p * 100) / 100) : json(nullptr));
    const auto rounded = [](const std::vector<std::vector<float>>& v) {
        json out = json::array();
        for (const auto& ch : v) {
            json c = json::array();
            // Four decimals are plenty for a drawing and keep the text short with thousands of
            // columns: 0.123456 is sent as 0.1235. Widening to double first avoids printing the
            // long tail of a float's digits.
            for (float x : ch) c.push_back(std::round(static_cast<double>(x) * 10000.0) / 10000.0);
            out.push_back(std::move(c));
        }
        return out;
    };
    return {{"channels", sh.info.channels},
            {"rate", sh.info.rate},
            {"frames", sh.info.frames},
            {"length", static_cast<double>(sh.info.frames) / sh.info.rate},
            {"format", sh.info.format},
            {"columns", sh.columns},
            {"low", rounded(sh.low)},
            {"high", rounded(sh.high)},
            {"peakdb", peaks},
            {"fullscale", sh.fullscale}};
}

// A file of the cache, a render's result or a source, by the query.
struct resolved {
    opened o;
    std::string name;
    // Null when the query named a source and not a render; the audio route tells the two apart by
    // this.
    std::shared_ptr<renderjob> job;
};

resolved resolve(session& s, const Request& req) {
    resolved r;
    if (req.has_param("render")) {
        r.job = s.find(req.get_param_value("render"));
        {
            std::lock_guard lock(r.job->m);
            if (r.job->state != renderstate::done) {
                throw refused(409, "render " + r.job->id + " is " + nameof(r.job->state));
            }
        }
        if (r.job->kind == renderkind::save) {
            r.o.file = s.box.openfile(r.job->target);
            r.name = r.job->target;
        } else {
            r.o.file = fd(::open(r.job->file.c_str(), O_RDONLY | O_CLOEXEC));
            r.name = std::filesystem::path(r.job->src.name).stem().string() + "-echo.wav";
        }
        if (!r.o.file) throw refused(404, "the result of " + r.job->id + " is gone");
        r.o.path = fdpath(r.o.file.get());
        return r;
    }
    const source src = s.sourceof(req.get_param_value("input"), req.get_param_value("upload"));
    r.o = opensource(s, src);
    r.name = src.name;
    return r;
}

bool isaudio(const std::string& name) {
    std::string ext = std::filesystem::path(name).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const cli::audioformat& f : cli::audioformats()) {
        if (f.studio == cli::studiouse::none) continue;
        for (const std::string_view e : f.extensions) {
            if (ext == "." + std::string(e)) return true;
        }
    }
    return false;
}

// The formats offered for saving, by the names that are their extensions.
json saveformats() {
    json out = json::array();
    for (const cli::audioformat& f : cli::audioformats()) {
        if (f.studio == cli::studiouse::saved) out.push_back(f.name);
    }
    return out;
}

// The byte ranges a Range header asks of a file of `size` bytes, inclusive.
// None: the whole file (no header, one not understood, or more than a player
// asks for, which may be ignored); `unsatisfiable`: none lies in the file.
struct byteranges {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
    bool unsatisfiable = false;
};

byteranges rangesof(const std::string& header, std::uint64_t size) {
    byteranges out;
    const std::string unit = "bytes=";
    if (header.compare(0, unit.size(), unit) != 0) return out;
    const auto number = [](std::string_view text, std::uint64_t& v) {
        if (text.empty() || text.size() > 19) return false;
        v = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    std::size_t asked = 0;
    for (std::size_t at = unit.size(); at <= header.size();) {
        const std::size_t comma = std::min(header.find(',', at), header.size());
        std::string_view piece(header.data() + at, comma - at);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        at = comma + 1;
        const std::size_t dash = piece.find('-');
        if (dash == std::string_view::npos || ++asked > 16) return {};
        std::uint64_t first = 0, last = 0;
        if (dash == 0) {
            if (!number(piece.substr(1), last)) return {};
            if (last > 0 && size > 0) out.parts.emplace_back(size - std::min(last, size), size - 1);
            continue;
        }
        if (!number(piece.substr(0, dash), first)) return {};
        if (dash + 1 == piece.size()) {
            last = UINT64_MAX;
        } else if (!number(piece.substr(dash + 1), last) || last < first) {
            return {};
        }
        if (first < size) out.parts.emplace_back(first, std::min(last, size - 1));
    }
    out.unsatisfiable = out.parts.empty();
    return out;
}

// Sends an open file, with Range support for the player's seeking. Ranges
// are answered here, where the file's size is known: httplib's own gave 206
// with no bytes for a range beyond the end and "/0" in every part of several.
void sendfile(const Request& req, Response& res, fd file, const std::string& type) {
    struct stat st {};
    ::fstat(file.get(), &st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string sizetext = std::to_string(size);
    res.set_header("Accept-Ranges", "bytes");
    const byteranges ranges = req.has_header("Range") ? rangesof(req.get_header_value("Range"), size) : byteranges{};
    if (ranges.unsatisfiable) {
        res.set_header("Content-Range", "bytes */" + sizetext);
        throw refused(416, "no range asked for lies within the file's " + sizetext + " bytes");
    }
    // The answer as pieces: text of its own, or bytes of the file.
    struct piece {
        std::string text;
        std::uint64_t offset = 0, length = 0;
    };
    std::vector<piece> pieces;
    std::string contenttype = type;
    const auto range = [](std::uint64_t first, std::uint64_t last) {
        return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/";
    };
    if (ranges.parts.empty()) {
        pieces.push_back({"", 0, size});
    } else if (ranges.parts.size() == 1) {
        const auto [first, last] = ranges.parts.front();
        res.status = 206;
        res.set_header("Content-Range", range(first, last) + sizetext);
        pieces.push_back({"", first, last - first + 1});
    } else {
        res.status = 206;
        // Random, so that no file can hold it by design.
        std::random_device random;
        char boundary[33];
        std::snprintf(boundary, sizeof boundary, "%08x%08x%08x%08x", random(), random(), random(), random());
        contenttype = std::string("multipart/byteranges; boundary=") + boundary;
        for (const auto& [first, last] : ranges.parts) {
            pieces.push_back({std::string("--") + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + range(first, last) +
                                  sizetext + "\r\n\r\n",
                              0, 0});
            pieces.push_back({"", first, last - first + 1});
            pieces.push_back({"\r\n", 0, 0});
        }
        pieces.push_back({std::string("--") + boundary + "--\r\n", 0, 0});
    }
    std::uint64_t total = 0;
    for (const piece& p : pieces) total += p.text.empty() ? p.length : p.text.size();
    auto shared = std::make_shared<fd>(std::move(file));
    res.set_content_provider(static_cast<std::size_t>(total), contenttype,
                             [shared, pieces](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // The piece the offset falls in, and where in it.
                                 std::uint64_t at = offset;
                                 for (const piece& p : pieces) {
                                     const std::uint64_t n = p.text.empty() ? p.length : p.text.size();
                                     if (at >= n) {
                                         at -= n;
                                         continue;
                                     }
                                     if (!p.text.empty()) {
                                         return sink.write(p.text.data() + at,
                                                           static_cast<std::size_t>(std::min<std::uint64_t>(length, n - at)));
                                     }
                                     char buf[65536];
                                     const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({length, sizeof buf, n - at}));
                                     const ssize_t got = ::pread(shared->get(), buf, want, static_cast<off_t>(p.offset + at));
                                     if (got <= 0) return false;
                                     return sink.write(buf, static_cast<std::size_t>(got));
                                 }
                                 return false;
                             });
}

json tapmarks(const cli::network& n, int rate, bool stereo) {
    json marks = json::array();
    for (std::size_t i = 0; i < n.taps.size(); ++i) {
        const cli::tap& t = n.taps[i];
        const auto mark = [&](const cli::tapside& side, const char* which, int lands) {
            // The time is computed back from whole frames, so a mark sits on the frame where the
            // repeat falls: 22050 frames at 44100 Hz give 0.5 s.
            const std::int64_t f = cli::durationframes(side.delay, rate, n.bpm, cli::MAXDELAY);
            marks.push_back({{"tap", i}, {"side", which}, {"time", static_cast<double>(f) / rate}, {"frames", f},
                             {"gain", side.gain}, {"cross", side.cross}, {"lands", lands}});
        };
        // In mono only the left side of a tap is used, and it lands on channel 0 whatever its
        // cross setting says. In stereo, cross swaps the channel: a crossed left side lands on 1,
        // a crossed right side on 0.
        if (!stereo) {
            mark(t.left, "left", 0);
            continue;
        }
        mark(t.left, "left", t.left.cross ? 1 : 0);
        mark(t.right, "right", t.right.cross ? 0 : 1);
    }
    return marks;
}

// The impulse response is drawn up to a minute, and to as many samples as a
// minute holds at 48 kHz in stereo (fewer seconds at higher rates): enough
// for any echo worth looking at, and a request stays well under a second and
// some 23 MB of the cache. Taps of 3000 s once took 12.8 s and 3.66 GB.
constexpr double IMPULSESECONDS = 60;
constexpr std::int64_t IMPULSESAMPLES = 60LL * 48000 * 2;

// How long the response is drawn: the repeats until they fall 60 dB (at
// most eight), at least a quarter second and a block, and no more than 10 s
// (or the block, if longer), so that every edit redraws quickly.
std::int64_t impulselength(const cli::network& n, int rate, std::int32_t bl) {
    std::int64_t longest = 0;
    for (const cli::tap& t : n.taps) {
        for (const cli::tapside* side : {&t.left, &t.right}) {
            longest = std::max(longest, cli::durationframes(side->delay, rate, n.bpm, cli::MAXDELAY));
        }
    }
    const double fb = std::fabs(n.feedback) / 100.0;
    double repeats = 0.25;
    if (fb > 0) repeats = fb >= 1 ? 8 : std::min(8.0, std::ceil(std::log(0.001) / std::log(fb)));
    const auto span = static_cast<std::int64_t>(static_cast<double>(longest) * (1 + repeats)) + rate / 10;
    return std::max<std::int64_t>({std::min<std::int64_t>(span, 10LL * rate), rate / 4, bl});
}

// The network's knobs for the page: its names, options, ranges and defaults
// come from the command's own table.
json knobsjson() {
    // 100, not 100.0.
    const auto number = [](double v) { return v == std::trunc(v) ? json(static_cast<std::int64_t>(v)) : json(v); };
    json all = json::array();
    for (const cli::knob& k : cli::knobs()) {
        json j = {{"key", k.key}, {"flag", k.flag}};
        if (!k.flag) {
            j["lo"] = number(k.rule.lo);
            j["hi"] = number(k.rule.hi);
            j["whole"] = k.rule.whole;
            j["nonzero"] = k.rule.nonzero;
        }
        if (k.option) j["option"] = k.option;
        if (!k.switches.empty()) {
            json switches = json::array();
            for (const cli::knobswitch& sw : k.switches) {
                switches.push_back({{"option", sw.option}, {"value", k.flag ? json(sw.value != 0) : number(sw.value)}});
            }
            j["switches"] = switches;
        }
        if (!k.fallback) {
            j["default"] = nullptr;
        } else {
            j["default"] = k.flag ? json(*k.fallback != 0) : number(*k.fallback);
        }
        all.push_back(j);
    }
    return all;
}

std::string pagetext(const pagefile& f, const std::string& token) {
    std::string text(reinterpret_cast<const char*>(f.data), f.size);
    const std::string mark = "{{token}}";
    // The search resumes behind the inserted token, so the token's own text isn't scanned again
    // and the loop ends whatever it contains. A file without the mark comes back unchanged.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + token.size())) {
        text.replace(at, mark.size(), token);
    }
    return text;
}

void getsession(session& s, const Request&, Response& res) {
    json presets = json::array();
    for (const cli::preset& p : cli::builtinpresets()) {
        json j = json::parse(p.json);
        const std::string description = j.value("description", "");
        j.erase("description");
        presets.push_back({{"name", p.name}, {"description", description}, {"network", j}});
    }
    reply(res, {{"version", cli::VERSION},
                {"dir", s.box.shown()},
                {"knobs", knobsjson()},
                {"presets", presets},
                {"formats", saveformats()},
                {"limits", {{"json", JSONLIMIT}, {"upload", UPLOADLIMIT}, {"renders", RUNNINGLIMIT}}}});
}

void getfiles(session& s, const Request&, Response& res) {
    json files = json::array();
    for (const entry& e : s.box.list(LISTLIMIT)) {
        const bool preset = std::filesystem::path(e.name).extension() == ".json";
        if (!preset && !isaudio(e.name)) continue;
        files.push_back({{"name", e.name}, {"size", e.size}, {"mtime", e.mtime}, {"kind", preset ? "preset" : "audio"}});
    }
    reply(res, {{"files", files}});
}

void getinfo(session& s, const Request& req, Response& res) {
    const resolved r = resolve(s, req);
    const soundinfo i = infoof(r.o.path);
    reply(res, {{"name", r.name}, {"channels", i.channels}, {"rate", i.rate}, {"frames", i.frames},
                {"length", static_cast<double>(i.frames) / i.rate}, {"format", i.format}});
}

void getshape(session& s, const Request& req, Response& res) {
    const resolved r = resolve(s, req);
    const int columns = wholeparam(req, "columns", 1000, 1, MAXCOLUMNS);
    json j = shapejson(shapeof(r.o.path, columns));
    j["name"] = r.name;
    reply(res, j);
}

// The player's copies of sources in the cache, by file version.
struct playercopies {
    std::mutex m;
    std::map<std::string, std::string> files;
};

// The player's copy: results are WAV already; sources get a WAV copy in
// the cache, made once per file version.
void getaudio(session& s, playercopies& copies, const Request& req, Response& res) {
    resolved r = resolve(s, req);
    fd play;
    if (r.job && r.job->kind == renderkind::render) {
        play = std::move(r.o.file);
    } else {
        struct stat st {};
        ::fstat(r.o.file.get(), &st);
        const std::string key = r.name + "\n" + std::to_string(st.st_ino) + "\n" + std::to_string(st.st_size) +
                                "\n" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        std::lock_guard lock(copies.m);
        auto it = copies.files.find(key);
        if (it == copies.files.end()) {
            const std::string copy = s.cachefile("play") + ".wav";
            wavcopy(r.o.path, copy);
            it = copies.files.emplace(key, copy).first;
        }
        play = fd(::open(it->second.c_str(), O_RDONLY | O_CLOEXEC));
        if (!play) throw refused(500, "the player's copy is gone");
    }
    if (req.get_param_value("download") == "1") {
        std::string name = std::filesystem::path(r.name).filename().string();
        if (!r.job) name = std::filesystem::path(name).stem().string() + ".wav";
        for (char& c : name) c = c == '"' || c == '\\' || static_cast<unsigned char>(c) < 32 ? '_' : c;
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    }
    sendfile(req, res, std::move(play), "audio/wav");
}

// A dropped file, streamed into the cache. Whatever fails once the file is
// made removes it: the cache holds only uploads that are kept.
void postupload(session& s, const Request& req, Response& res, const httplib::ContentReader& reader) {
    std::string path;
    try {
        // httplib hands a form to other callbacks than a plain body's: it
        // is read through (the connection stays in step) and refused.
        if (req.is_multipart_form_data()) {
            reader([](const httplib::MultipartFormData&) { return true; }, [](const char*, std::size_t) { return true; });
            res.set_header("Connection", "close");
            throw refused(415, "send the file's bytes as the body, not a form");
        }
        const std::string name = req.get_param_value("name");
        if (name.empty() || name.find('/') != std::string::npos) throw refused(400, "give the file's name as ?name=");
        const auto [id, made] = s.newupload(name);
        fd out(::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out) throw refused(500, "cannot write into the cache");
        path = made;
        std::size_t total = 0;
        bool ok = true;
        reader([&](const char* data, std::size_t length) {
            total += length;
            if (total > UPLOADLIMIT) return ok = false;
            for (std::size_t done = 0; done < length;) {
                const ssize_t n = ::write(out.get(), data + done, length - done);
                if (n <= 0) return ok = false;
                done += static_cast<std::size_t>(n);
            }
            return true;
        });
        out = fd();
        if (!ok) throw refused(total > UPLOADLIMIT ? 413 : 500, "the upload was cut short or is too large");
        const soundinfo info = infoof(path);
        s.keepupload(id, {name, "", path});
        path.clear();
        reply(res, {{"upload", id}, {"name", name}, {"channels", info.channels}, {"rate", info.rate},
                    {"frames", info.frames}, {"length", static_cast<double>(info.frames) / info.rate},
                    {"format", info.format}});
    } catch (const refused& e) {
        error(res, e.status, e.what());
    } catch (const std::exception& e) {
        error(res, 500, e.what());
    }
    if (!path.empty()) ::unlink(path.c_str());
}

// The warnings a render of an input of this layout and length would give
// for the request, as the command gives them before it renders.
std::vector<std::string> renderwarnings(const cli::request& req, int rate, int channels, std::int64_t frames,
                                        const std::string& name) {
    cli::request r = req;
    r.impulse = false;
    r.impulselike.reset();
    r.length.reset();
    r.rate.reset();
    r.files = {name, "render.wav"};
    cli::inputfacts facts;
    facts.rate = rate;
    facts.channels = channels;
    facts.frames = frames;
    std::vector<std::string> lines;
    for (const cli::notice& n : cli::makeplan(r, cli::shapeof(r, name, std::pair{rate, channels}), &facts).notices) {
        lines.push_back(n.line());
    }
    return lines;
}

// The response of a network to the worker's burst (its test mode), drawn.
// With a source it is laid out as the render of that source would be (its
// rate, its channels fed the burst), and carries that render's warnings.
void postimpulse(session& s, const Request& req, Response& res) {
    const json body = bodyof(req);
    cli::request r = requestof(s, body);
    int rate = 0, channels = 0;
    std::optional<std::pair<std::string, std::int64_t>> sourced;  // its name and frames
    if (body.contains("input") || body.contains("upload")) {
        if (body.contains("rate") || body.contains("channels")) {
            throw refused(400, "give a source or a rate and channels, not both: the source has its own");
        }
        const source src = s.sourceof(body);
        const opened o = opensource(s, src);
        const soundinfo info = infoof(o.path);
        rate = info.rate;
        channels = info.channels;
        sourced.emplace(src.name, info.frames);
    } else {
        rate = wholefield(body, "rate", 44100, 1000, 768000, " Hz");
        channels = wholefield(body, "channels", 2, 1, 2);
    }
    const int columns = wholefield(body, "columns", 1000, 1, MAXCOLUMNS);
    const std::string burst = field<std::string>(body, "burst", "both");
    if (burst != "left" && burst != "right" && burst != "both") throw refused(400, "burst is left, right or both");
    r.burstside = burst == "left" ? 0 : burst == "right" ? 1 : -1;
    if (r.burstside >= 0 && channels != 2) {
        throw refused(400, "the burst goes to one channel of two: " +
                               std::string(sourced ? sourced->first + " is mono" : "give channels 2"));
    }
    r.impulselike = {rate, channels};
    const cli::shape laid = cli::shapeof(r, sourced ? sourced->first : "the impulse", r.impulselike);
    const bool stereo = laid.l.stereoout;
    const cli::workerlist wl = cli::toworker(r.net, rate, stereo);
    // The frames drawn, at most: the time bound, or the sample bound at this rate.
    const std::int64_t most = std::min<std::int64_t>(static_cast<std::int64_t>(IMPULSESECONDS * rate),
                                                     IMPULSESAMPLES / (stereo ? 2 : 1));
    const double mostseconds = static_cast<double>(most) / rate;
    const std::string bound = "the impulse response is drawn up to " + cli::fmt("%g", mostseconds) + " s" +
                              (most < IMPULSESECONDS * rate ? " at " + std::to_string(rate) + " Hz" +
                                                                  (stereo ? " in stereo" : "")
                                                            : std::string());
    std::int64_t longest = 0;
    for (const cli::tap& t : r.net.taps) {
        for (const cli::tapside* side : {&t.left, &t.right}) {
            longest = std::max(longest, cli::durationframes(side->delay, rate, r.net.bpm, cli::MAXDELAY));
        }
    }
    if (longest > most) {
        throw refused(400, bound + ": this network's taps reach " + cli::fmt("%g", static_cast<double>(longest) / rate) + " s");
    }
    // The worker's block is at least the longest delay, and up to twice it.
    if (wl.bl > most) {
        throw refused(400, bound + ": the worker's block for this network's taps of " +
                               cli::fmt("%g", static_cast<double>(longest) / rate) + " s spans " +
                               cli::fmt("%.3g", static_cast<double>(wl.bl) / rate) + " s");
    }
    std::int64_t length = std::min(impulselength(r.net, rate, wl.bl), most);
    if (body.contains("length") && !body["length"].is_null()) {
        const double seconds = field<double>(body, "length", 0);
        if (!(seconds > 0 && seconds <= mostseconds)) {
            throw refused(400, "length lies from 0 to " + cli::fmt("%g", mostseconds) + " s (" + bound + ")");
        }
        length = std::clamp<std::int64_t>(std::llround(seconds * rate), wl.bl, most);
    }
    // A source's warnings are its own; with none, those of an input as long
    // as the response drawn.
    std::vector<std::string> notes =
        renderwarnings(r, rate, channels, sourced ? sourced->second : length, sourced ? sourced->first : "the input");
    const session::impulseslot slot(s);
    r.impulse = true;
    r.rate = rate;
    r.length = cli::duration{cli::duration::unit::frames, static_cast<double>(length), std::to_string(length) + "f"};
    const std::string file = s.cachefile("impulse") + ".aiff";
    r.files = {file};
    cli::renderhooks hooks;
    hooks.note = [&](const std::string& line) {
        if (std::find(notes.begin(), notes.end(), line) == notes.end()) notes.push_back(line);
    };
    const auto started = std::chrono::steady_clock::now();
    cli::renderresult done;
    shape sh;
    try {
        done = cli::render(r, hooks);
        sh = shapeof(file, columns);
    } catch (...) {
        ::unlink(file.c_str());
        throw;
    }
    ::unlink(file.c_str());
    json j = shapejson(sh);
    j["taps"] = tapmarks(r.net, rate, stereo);
    j["block"] = wl.bl;
    j["notes"] = notes;
    j["outputclipped"] = done.outputclipped;
    j["outputwrapped"] = done.outputwrapped;
    j["elapsed"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    reply(res, j);
}

// Refuses, before a render is answered 202, what the render would refuse
// of its network for this source and output: no taps, a tap that crosses
// into a mono output, delays beyond the worker's, a job too long, an output
// format too small. The render would only have failed later.
void checkplan(const session& s, const cli::request& req, const source& src, const std::string& output) {
    const opened o = opensource(s, src);
    const soundinfo info = infoof(o.path);
    cli::request r = req;
    r.files = {src.name, output};
    cli::inputfacts facts;
    facts.rate = info.rate;
    facts.channels = info.channels;
    facts.frames = info.frames;
    facts.format = info.format;
    const cli::plan pl = cli::makeplan(r, cli::shapeof(r, src.name, std::pair{info.rate, info.channels}), &facts);
    if (pl.refused) throw *pl.refused;
}

// A render of a whole file: into the cache to listen to, or with "save"
// into DIR. Answers at once; GET /api/renders/ID tells how it goes.
void postrender(session& s, const Request& req, Response& res) {
    const json body = bodyof(req);
    auto job = std::make_unique<renderjob>();
    job->req = requestof(s, body);
    job->src = s.sourceof(body);
    job->kind = renderkind::render;
    const std::string save = field<std::string>(body, "save", "");
    if (!save.empty()) {
        job->kind = renderkind::save;
        job->overwrite = field<bool>(body, "overwrite", false);
        job->target = sandbox::checkname(save);
        s.box.prepare(job->target, job->overwrite);
    }
    checkplan(s, job->req, job->src, save.empty() ? "render.wav" : job->target);
    reply(res, s.start(std::move(job))->status(), 202);
}

// Saves what an earlier render made, in the format the name asks for,
// by rendering its request again into DIR.
void postsave(session& s, const Request& req, Response& res) {
    const json body = bodyof(req);
    const auto earlier = s.find(field<std::string>(body, "render", ""));
    auto job = std::make_unique<renderjob>();
    {
        std::lock_guard lock(earlier->m);
        job->req = earlier->req;
        job->src = earlier->src;
    }
    job->kind = renderkind::save;
    job->overwrite = field<bool>(body, "overwrite", false);
    job->target = sandbox::checkname(field<std::string>(body, "name", ""));
    s.box.prepare(job->target, job->overwrite);
    checkplan(s, job->req, job->src, job->target);
    reply(res, s.start(std::move(job))->status(), 202);
}

void getrenders(session& s, const Request&, Response& res) {
    json all = json::array();
    for (const auto& job : s.all()) all.push_back(job->status());
    reply(res, {{"renders", all}});
}

void getrender(session& s, const Request& req, Response& res) {
    reply(res, s.find(req.matches[1])->status());
}

void stoprender(session& s, const Request& req, Response& res) {
    const auto job = s.find(req.matches[1]);
    job->stop = true;
    reply(res, job->status());
}

void loadpreset(session& s, const Request& req, Response& res) {
    const std::string name = sandbox::checkname(req.get_param_value("name"));
    const fd f = s.box.openfile(name);
    const std::string text = readsmall(f, name, JSONLIMIT);
    cli::network n;
    const std::string description = cli::applypresettext(n, text, name);
    cli::checknetwork(n);
    json j = json::parse(text);
    j.erase("description");
    reply(res, {{"name", name}, {"description", description}, {"network", j}});
}

void savepreset(session& s, const Request& req, Response& res) {
    const json body = bodyof(req);
    const std::string name = sandbox::checkname(field<std::string>(body, "name", ""));
    if (std::filesystem::path(name).extension() != ".json") throw refused(400, "a preset file's name ends in .json");
    json preset = body.contains("network") ? body["network"] : json::object();
    if (!preset.is_object()) throw refused(400, "network is a JSON object in the preset format");
    const std::string description = field<std::string>(body, "description", "");
    if (!description.empty()) preset["description"] = description;
    cli::network n;
    cli::applypresettext(n, preset.dump(), name);
    cli::checknetwork(n);
    s.box.writefile(name, preset.dump(2) + "\n", field<bool>(body, "overwrite", false));
    reply(res, {{"name", name}, {"network", preset}});
}

void page(const session& s, const pagefile& f, Response& res) {
    res.set_content(pagetext(f, s.token), f.type);
    if (std::string(f.name) == "index.html") {
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                       "media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; "
                       "base-uri 'none'; form-action 'none'");
    }
}


// What httplib refuses by itself, or a path nothing answers, carries a line
// as every other refusal does.
std::string refusaltext(int status, const Request& req) {
    switch (status) {
        case 400: return "the request is malformed";
        case 404: return "nothing answers " + req.method + " " + req.path;
        case 405: return req.method + " is not served here";
        case 411: return "give the body's Content-Length";
        case 413: return "the body is too large";
        case 414: return "the address is too long";
        case 416: return "the Range header is not understood";
        case 417: return "the Expect header is not understood";
        default: return "refused (HTTP " + std::to_string(status) + ")";
    }
}

}  // namespace

void routes(httplib::Server& server, session& s) {
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
        using R = httplib::Server::HandlerResponse;
        // httplib cuts any answer to the request's ranges; a refusal is whole.
        const_cast<Request&>(req).ranges.clear();
        if (!res.body.empty() || res.content_provider_) return R::Unhandled;
        error(res, res.status, refusaltext(res.status, req));
        return R::Handled;
    }));
    for (std::size_t i = 0; i < pagefilecount; ++i) {
        const pagefile& f = pagefiles[i];
        const std::string path = std::string("/") + (std::string(f.name) == "index.html" ? "" : f.name);
        server.Get(path, [&s, &f](const Request&, Response& res) { page(s, f, res); });
    }
    const auto on = [&s](void (*handler)(session&, const Request&, Response&)) {
        return guarded([&s, handler](const Request& req, Response& res) { handler(s, req, res); });
    };
    auto copies = std::make_shared<playercopies>();
    server.Get("/api/session", on(getsession));
    server.Get("/api/files", on(getfiles));
    server.Get("/api/info", on(getinfo));
    server.Get("/api/shape", on(getshape));
    server.Get("/api/audio", guarded([&s, copies](const Request& req, Response& res) { getaudio(s, *copies, req, res); }));
    // Read as it comes, through a content reader: it answers its own errors.
    server.Post("/api/uploads", [&s](const Request& req, Response& res, const httplib::ContentReader& reader) {
        postupload(s, req, res, reader);
    });
    server.Post("/api/impulse", on(postimpulse));
    server.Post("/api/renders", on(postrender));
    server.Post("/api/save", on(postsave));
    server.Get("/api/renders", on(getrenders));
    server.Get(R"(/api/renders/([A-Za-z0-9]+))", on(getrender));
    server.Post(R"(/api/renders/([A-Za-z0-9]+)/stop)", on(stoprender));
    server.Get("/api/presets/load", on(loadpreset));
    server.Post("/api/presets/save", on(savepreset));
}

}  // namespace vaultrine::studio
