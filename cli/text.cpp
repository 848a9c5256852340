/*
 * Formats durations as short readable text, in units chosen by size, using one printf-style
 * helper.
 */
#include "cli/text.h"

#include <cmath>
#include <cstdio>

namespace vaultrine::cli {

std::string fmt(const char* format, double v) {
    // Longer results are cut to 63 characters.
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string durationtext(double seconds) {
    if (seconds < 1.0) return fmt("%.0f ms", seconds * 1000);
    if (seconds < 60.0) return fmt("%.2f s", seconds);
    const auto whole = static_cast<long long>(std::floor(seconds));
    // Whole minutes come off the unrounded value, keeping the fraction: 125.5 gives 2 min 5.5 s.
    if (seconds < 3600.0) return std::to_string(whole / 60) + " min " + fmt("%.1f s", seconds - 60.0 * (whole / 60));
    return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min " +
           std::to_string(whole % 60) + " s";
}

}  // namespace vaultrine::cli
