/*
 * Builds the name-sorted list of formats once from the format table, and answers lookups and the
 * help text from it.
 */
#include "cli/types.h"

#include <algorithm>

#include "cli/formats.h"

namespace vaultrine::cli {

namespace {

std::vector<filetype> named() {
    std::vector<filetype> out;
    for (const audioformat& f : audioformats()) {
        if (f.name.empty()) continue;
        // Only a codec the name itself implies is passed on; front() needs at least one extension
        // on a named row.
        out.push_back({std::string(f.name), f.major, f.codecnamed ? f.codec : 0, std::string(f.description),
                       std::string(f.extensions.front())});
    }
    std::sort(out.begin(), out.end(), [](const filetype& a, const filetype& b) { return a.name < b.name; });
    return out;
}

}  // namespace

const std::vector<filetype>& filetypes() {
    // Filled on first use and unchanged after that, so findtype's pointers stay valid.
    static const std::vector<filetype> all = named();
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
