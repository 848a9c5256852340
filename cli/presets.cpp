/*
 * Turns a preset, built in or from a file, into settings on a network, and writes a network back
 * out as preset JSON. applypreset finds the text and applypresettext parses it with presetreader,
 * then applies its keys in file order through the knobs table. overpreset is meant to run after
 * that: it lays separately given taps and values over the preset and checks the result as a whole.
 * Errors in a preset's text are thrown as failures that name the source, mostly with the line.
 */
#include "cli/presets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/failure.h"
#include "cli/knobs.h"

namespace vaultrine::cli {

namespace {

using nlohmann::json;

[[noreturn]] void bad(const std::string& what) { throw failure(EXIT_USAGE, what); }

// A preset's JSON read through the SAX interface, so that each key's line is
// known and a key given twice in an object is refused (the DOM parser keeps
// the last silently).
class presetreader : public json::json_sax_t {
public:
    // Both references are kept, so stream and text must outlive the reader. The stream has to be
    // the one being parsed and hold the same bytes as text, because its read position is used as
    // an index into text.
    presetreader(std::istream& in, const std::string& text) : in_(in), text_(text) {}

    json root;
    // In file order; applypresettext walks this list instead of root, whose objects are sorted by
    // key.
    std::vector<std::pair<std::string, int>> toplevel;  // each key of the object and its line
    std::string error;                                  // "LINE: what", once it failed

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(v); }
    bool binary(binary_t&) override { return put(nullptr); }
    bool start_object(std::size_t) override {
        if (toodeep()) return false;
        // place returns the address inside root, so that later values go straight into the stored
        // object. The address holds while the object is open: its parent gets no new element until
        // it has been closed and popped.
        stack_.push_back(place(json::object()));
        keys_.emplace_back();
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (toodeep()) return false;
        stack_.push_back(place(json::array()));
        // Arrays have no keys, but an empty map keeps keys_ level with stack_, so that back() in
        // key is the map of the innermost object.
        keys_.emplace_back();
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool key(string_t& k) override {
        // The parser has just read the key's closing quote, and a JSON string cannot hold a raw
        // line break, so the read position is still on the key's line.
        const int at = line(consumed());
        auto& seen = keys_.back();
        if (const auto first = seen.find(k); first != seen.end()) {
            error = std::to_string(at) + ": \"" + k + "\" is given twice (first on line " +
                    std::to_string(first->second) + ")";
            return false;
        }
        seen.emplace(k, at);
        // With one container open, the key belongs to the root object.
        if (stack_.size() == 1) toplevel.emplace_back(k, at);
        // One string is enough despite nesting: place uses it as soon as the value begins, before
        // an inner key can overwrite it.
        key_ = k;
        return true;
    }
    bool parse_error(std::size_t position, const std::string& last, const nlohmann::detail::exception&) override {
        // Where the offending token starts, or the end.
        const bool ended = last.empty() || position > text_.size();
        // position counts the characters read, including the offending token, so its length is
        // taken off. In a text of "{", a line break, two spaces and "x", position is 5 and last is
        // "x": at is 4, the line break sits at 1, and the column is 4 - 2 + 1 = 3.
        const std::size_t at = ended ? text_.size() : position > last.size() ? position - last.size() : 0;
        const std::size_t linestart = text_.rfind('\n', at == 0 ? 0 : at - 1);
        const std::size_t column = at - (linestart == std::string::npos ? 0 : linestart + 1) + 1;
        std::string near = last.substr(0, 24);
        // Keeps the message on one line.
        for (char& c : near) c = (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
        error = std::to_string(line(at)) + ": not valid JSON at column " + std::to_string(column) +
                (ended ? ", where the text ends" : ", near '" + near + "'");
        return false;
    }

private:
    // Asked before a container is pushed, so exactly JSONDEPTH levels may be open, the root among
    // them. On refusal it sets error, and the caller's false stops the parse.
    bool toodeep() {
        if (stack_.size() < JSONDEPTH) return false;
        error = std::to_string(line(consumed())) + ": lists and objects nest deeper than " +
                std::to_string(JSONDEPTH) + " levels";
        return true;
    }
    // A seek by 0 only reports the position. If the buffer cannot tell, the end of the text stands
    // in.
    std::size_t consumed() const {
        const auto at = in_.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
        return at < 0 ? text_.size() : static_cast<std::size_t>(at);
    }
    // Counted on from the last place asked for (keys come in order), so that
    // a file of many keys is read in linear time.
    int line(std::size_t at) {
        at = std::min(at, text_.size());
        // An earlier place than the last one, as parse_error may ask for, starts the count again
        // from the top.
        if (at < countedto_) countedto_ = countedlines_ = 0;
        const auto from = text_.begin() + static_cast<std::ptrdiff_t>(countedto_);
        countedlines_ += static_cast<int>(std::count(from, text_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        countedto_ = at;
        return 1 + countedlines_;
    }
    // Stores a value in the innermost open container, or as the root if none is open, and returns
    // where it now lives. Objects take it under key_, so key must have run before.
    json* place(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        top[key_] = std::move(v);
        return &top[key_];
    }
    bool put(json v) {
        place(std::move(v));
        return true;
    }

    std::istream& in_;
    const std::string& text_;
    std::vector<json*> stack_;
    std::vector<std::map<std::string, int>> keys_;
    std::string key_;
    std::size_t countedto_ = 0;
    int countedlines_ = 0;
};

// A value as it stood in the file, for a message.
std::string asgiven(const json& v) {
    std::string s = v.dump();
    return s.size() > 40 ? s.substr(0, 37) + "..." : s;
}

// Accepts whole and fractional JSON numbers alike and leaves the range to breaksrule, which gives
// a message if the value breaks the rule. at is the "source:line: " prefix of the messages.
double numberat(const json& v, const std::string& key, const numberrule& rule, const std::string& at) {
    if (!v.is_number()) bad(at + "\"" + key + "\" takes " + ruletext(rule) + ", not " + asgiven(v));
    const double d = v.get<double>();
    if (const auto broken = breaksrule(d, rule)) bad(at + "\"" + key + "\" " + *broken);
    return d;
}

// Returns the address of the table's own entry, so knobs() has to hand out a lasting table.
// overpreset also tells knobs apart by address.
const knob* knobnamed(const std::string& key) {
    for (const knob& k : knobs()) {
        if (key == k.key) return &k;
    }
    return nullptr;
}

bool flagat(const json& v, const std::string& key, const std::string& at) {
    if (!v.is_boolean()) bad(at + "\"" + key + "\" is true or false, not " + asgiven(v));
    return v.get<bool>();
}

}  // namespace

const std::vector<preset>& builtinpresets() {
    // The json delimiter is needed: the first description contains a closing bracket followed by a
    // quote, which would end a plain raw string. The texts go through the same parser and checks
    // as a file.
    static const std::vector<preset> all = {
        {"slapback", R"json({"description": "one quick, bright repeat, as from a tape machine (110 ms)",
                         "taps": ["110ms:0.45"], "damp": 0.15})json"},
        {"pingpong", R"json({"description": "repeats of the mix that bounce right, left, right every 250 ms",
                         "channels": 2, "cross": 50,
                         "taps": ["250ms:0.6:x,0ms:0", "500ms:0.45,0ms:0", "750ms:0.34:x,0ms:0",
                                  "1000ms:0.25,0ms:0", "1250ms:0.19:x,0ms:0"],
                         "damp": 0.2})json"},
        {"canyon", R"json({"description": "far walls: long, darkening repeats that spread and die away over seconds",
                       "channels": 2,
                       "taps": ["430ms:0.55,510ms:0.55", "1210ms:0.3:x"],
                       "feedback": 50, "damp": 0.5})json"},
        {"room", R"json({"description": "a damped room: dense early reflections and a short, soft tail",
                     "taps": ["11ms:0.5,13ms:0.5", "19ms:0.4:x", "27ms:0.35,31ms:0.35", "37ms:0.3:x",
                              "43ms:0.25,47ms:0.25", "59ms:0.2:x"],
                     "channels": 2, "feedback": 35, "damp": 0.65, "dry": 90})json"},
    };
    return all;
}

// Returns the description, empty if there is none. Nothing in n changes until the whole text has
// parsed, but a bad value further on throws with the earlier keys already applied. Keys that are
// absent leave n as it was.
std::string applypresettext(network& n, const std::string& text, const std::string& where) {
    std::istringstream in(text);
    presetreader reader(in, text);
    // error starts with the line number, so the message reads "source:line: what".
    if (!json::sax_parse(in, &reader)) bad(where + ":" + reader.error);
    const json& j = reader.root;
    if (!j.is_object()) bad(where + ": a preset is a JSON object, {\"taps\": [...], ...}");
    std::string description;
    for (const auto& [key, line] : reader.toplevel) {
        const json& v = j.at(key);
        const std::string at = where + ":" + std::to_string(line) + ": ";
        if (key == "description") {
            if (!v.is_string()) bad(at + "\"description\" is a text, not " + asgiven(v));
            description = v.get<std::string>();
        } else if (key == "taps") {
            if (!v.is_array()) bad(at + "\"taps\" is a list of tap texts, [\"250ms:0.5\", ...], not " + asgiven(v));
            // The list replaces the taps n had; an empty list leaves none.
            n.taps.clear();
            for (const json& t : v) {
                if (!t.is_string()) bad(at + "\"taps\" holds tap texts such as \"250ms:0.5\", not " + asgiven(t));
                try {
                    n.taps.push_back(parsetap(t.get<std::string>()));
                } catch (const failure& f) {
                    // Thrown again with the source and line in front, which parsetap is not given.
                    bad(at + "\"taps\": " + f.what());
                }
            }
        } else if (const knob* k = knobnamed(key)) {
            // Knobs take a double, so a flag arrives as 1 or 0; presetjson turns it back into true
            // or false.
            k->set(n, k->flag ? flagat(v, key, at) : numberat(v, key, k->rule, at));
        } else {
            bad(at + "unknown key \"" + key + "\" (a preset takes " + presetkeys() + ")");
        }
    }
    return description;
}

std::string applypreset(network& n, const std::string& name) {
    // A name that ends in .json or contains a slash is a path: "room" is the built-in preset,
    // "room.json" and "./room" are files. The bare name ".json" is too short to count as a file.
    const bool file = name.size() > 5 && name.substr(name.size() - 5) == ".json";
    if (!file && name.find('/') == std::string::npos) {
        for (const preset& p : builtinpresets()) {
            if (p.name == name) return applypresettext(n, p.json, "preset " + name);
        }
        std::string names;
        for (const preset& p : builtinpresets()) names += (names.empty() ? "" : ", ") + p.name;
        bad("no preset '" + name + "' (built in: " + names + "; or give a FILE.json)");
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) bad("cannot read the preset file " + name);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return applypresettext(n, text, name);
}

// An empty taps list means none were given and keeps those of the preset. Values are set in the
// order of the knobs table, not as given; if one knob is given twice, the later value wins.
void overpreset(network& n, std::vector<tap> taps, const knobvalues& values) {
    if (!taps.empty()) n.taps = std::move(taps);
    for (const knob& k : knobs()) {
        for (const auto& [given, value] : values) {
            if (given == &k) k.set(n, value);
        }
    }
    checknetwork(n);
}

// Taps come first and knobs follow in table order, since ordered_json keeps the order of
// insertion. A knob whose get yields nothing is left out.
nlohmann::ordered_json presetjson(const network& n) {
    nlohmann::ordered_json j;
    j["taps"] = nlohmann::ordered_json::array();
    for (const tap& t : n.taps) j["taps"].push_back(t.text);
    for (const knob& k : knobs()) {
        const std::optional<double> v = k.get(n);
        if (!v) continue;
        if (k.flag) {
            j[k.key] = *v != 0;
        } else if (k.rule.whole) {
            // Stored as an integer so that it is written as 50 and not 50.0.
            j[k.key] = static_cast<long long>(*v);
        } else {
            // Knobs held in single precision: the shortest decimal that
            // reads back as the same value, not the float's full expansion.
            const bool single = static_cast<double>(static_cast<float>(*v)) == *v;
            std::string text;
            // Adds digits until the text reads back. A float 0.45 is 0.44999998... as a double:
            // one digit gives 0.4, which differs, and two give 0.45, which matches. 17 digits are
            // enough for any double, so the loop ends with a usable text.
            for (int digits = 1; digits <= 17; ++digits) {
                char buf[40];
                std::snprintf(buf, sizeof buf, "%.*g", digits, *v);
                text = buf;
                const double back = std::strtod(buf, nullptr);
                if (single ? static_cast<float>(back) == static_cast<float>(*v) : back == *v) break;
            }
            j[k.key] = std::strtod(text.c_str(), nullptr);
        }
    }
    return j;
}

// Looks at the final values, wherever they came from. Flags have no range to check, and knobs
// without a value are passed over.
void checknetwork(const network& n) {
    const auto check = [](const char* name, double v, const numberrule& rule) {
        if (const auto broken = breaksrule(v, rule)) bad(std::string(name) + " " + *broken);
    };
    for (const knob& k : knobs()) {
        if (k.flag) continue;
        if (const auto v = k.get(n)) check(k.key, *v, k.rule);
    }
    // Neither setting is wrong alone, and one may come from the preset and the other from the
    // values laid over it, so this can only be judged once both are in place.
    if (n.separate && n.cross != 0) bad("--cross mixes the channels and --separate keeps them apart: give one");
}

}  // namespace vaultrine::cli
