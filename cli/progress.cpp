#include "cli/progress.h"

#include <cstdio>

namespace vaultrine::cli {

double donefraction(std::int32_t total, std::int32_t progress) {
    if (total <= 0) return 0.0;
    const double f = static_cast<double>(total - progress) / static_cast<double>(total);
    return f < 0.0 ? 0.0 : f > 1.0 ? 1.0 : f;
}

std::string barline(double fraction, const std::string& stage, int width) {
    const int filled = static_cast<int>(fraction * width + 0.5);
    std::string s = "[";
    s.append(static_cast<std::size_t>(filled), '#');
    s.append(static_cast<std::size_t>(width - filled), '-');
    char pct[16];
    std::snprintf(pct, sizeof pct, "] %3d%%  ", static_cast<int>(fraction * 100.0 + 0.5));
    return s + pct + stage;
}

void progressbar::show(double fraction, const std::string& stage) {
    if (!shown_) return;
    const std::string line = barline(fraction, stage);
    if (line == last_) return;
    // Pad over what the previous line left.
    std::string out = "\r" + line;
    if (last_.size() > line.size()) out.append(last_.size() - line.size(), ' ');
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    last_ = line;
    drawn_ = true;
}

void progressbar::done() {
    if (!shown_) return;
    show(1.0, "Finished");
    std::fputs("\n", stderr);
    drawn_ = false;
    last_.clear();
}

void progressbar::clear() {
    if (!shown_ || !drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
    last_.clear();
}

}  // namespace vaultrine::cli
