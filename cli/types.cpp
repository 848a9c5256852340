#include "cli/types.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>

namespace vaultrine::cli {

namespace {

// SF_FORMAT_MPEG, from libsndfile 1.1 on (an enumerator, not a macro).
constexpr int MPEGMAJOR = 0x230000;

// libsndfile's own short name is its extension, which some containers share
// (wav for NIST and WAVEX) or spell unlike sox (oga, m1a): these get sox's.
std::string shortname(int major, const char* extension) {
    switch (major) {
        case SF_FORMAT_NIST: return "nist";
        case SF_FORMAT_WAVEX: return "wavex";
        case SF_FORMAT_MAT4: return "mat4";
        case SF_FORMAT_MAT5: return "mat5";
        case SF_FORMAT_OGG: return "ogg";
        case MPEGMAJOR: return "mp3";
        default: break;
    }
    std::string s = extension;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<filetype> fromlibrary() {
    std::vector<filetype> out;
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) continue;
        const int major = info.format & SF_FORMAT_TYPEMASK;
        // Sound Designer 2 keeps its header in a resource fork, which
        // libsndfile finds, and makes, by name in the current directory.
        if (major == SF_FORMAT_SD2) continue;
        const std::string name = shortname(major, info.extension);
        // Files of the codecs sox names are named so too.
        const bool own = major == SF_FORMAT_OGG || major == MPEGMAJOR;
        out.push_back({name, major, 0, info.name, own ? name : std::string(info.extension)});
        if (major == SF_FORMAT_OGG) out.push_back({"opus", major, SF_FORMAT_OPUS, "Opus (in OGG)", "opus"});
    }
    std::sort(out.begin(), out.end(), [](const filetype& a, const filetype& b) { return a.name < b.name; });
    out.erase(std::unique(out.begin(), out.end(), [](const filetype& a, const filetype& b) { return a.name == b.name; }),
              out.end());
    return out;
}

}  // namespace

const std::vector<filetype>& filetypes() {
    static const std::vector<filetype> all = fromlibrary();
    return all;
}

const filetype* findtype(std::string_view name) {
    for (const filetype& t : filetypes()) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

std::string typenames() {
    std::string s;
    for (const filetype& t : filetypes()) s += (s.empty() ? "" : ", ") + t.name;
    return s;
}

}  // namespace vaultrine::cli
