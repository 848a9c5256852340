#include "cli/types.h"

#include <algorithm>
#include <cctype>

#include "cli/audio.h"

namespace vaultrine::cli {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool knowntype(std::string_view name) {
    const std::vector<std::string> all = formattypes();
    return std::find(all.begin(), all.end(), lower(name)) != all.end();
}

std::string typeextension(std::string_view name) {
    const std::string t = lower(name);
    return t == "vorbis" ? "ogg" : t;
}

std::string typenames() {
    std::string s;
    for (const std::string& t : formattypes()) s += (s.empty() ? "" : ", ") + t;
    return s;
}

}  // namespace vaultrine::cli
