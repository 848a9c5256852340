#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vaultrine::cli {

namespace {

void writeall(int fd, const std::string& s) {
    std::size_t at = 0;
    while (at < s.size()) {
        const ssize_t put = ::write(fd, s.data() + at, s.size() - at);
        if (put <= 0) return;  // a terminal gone away: the run goes on without its bar
        at += static_cast<std::size_t>(put);
    }
}

}  // namespace

double donefraction(std::int32_t total, std::int32_t progress) {
    if (total <= 0) return 0.0;
    const double f = static_cast<double>(total - progress) / static_cast<double>(total);
    return f < 0.0 ? 0.0 : f > 1.0 ? 1.0 : f;
}

std::string barline(double fraction, const std::string& stage, int width) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int filled = static_cast<int>(fraction * width + 0.5);
    std::string s = "[";
    s.append(static_cast<std::size_t>(filled), '#');
    s.append(static_cast<std::size_t>(width - filled), '-');
    char pct[16];
    std::snprintf(pct, sizeof pct, "] %3d%%  ", static_cast<int>(fraction * 100.0 + 0.5));
    return s + pct + stage;
}

std::string fittedline(double fraction, const std::string& stage, int columns) {
    const int room = columns - 1;
    const int around = 9 + static_cast<int>(stage.size());  // "[" "] 100%  " and the label
    const int width = room - around;
    if (width >= 5) return barline(fraction, stage, width);
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%%  ", static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0 + 0.5));
    std::string s = pct + stage;
    if (static_cast<int>(s.size()) > room) s.resize(static_cast<std::size_t>(std::max(room, 0)));
    return s;
}

int terminalcolumns(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// A terminal that says it knows no escapes (Emacs's shell, say) gets
// spaces over what the last line left instead of clear-to-end.
bool dumbterminal() {
    const char* term = std::getenv("TERM");
    return term != nullptr && std::string(term) == "dumb";
}

void progressbar::draw(const std::string& line) {
    // \r and clear-to-end: the line is redrawn where it stands, whatever
    // was longer before.
    std::string out = "\r" + line;
    if (!dumbterminal()) {
        out += "\033[K";
    } else if (last_.size() > line.size()) {
        out.append(last_.size() - line.size(), ' ');
    }
    writeall(fd_, out);
    last_ = line;
    drawn_ = true;
}

void progressbar::show(double fraction, const std::string& stage) {
    if (!shown_) return;
    fraction_ = fraction;
    stage_ = stage;
    // The width is read at every change, so a resized terminal is followed.
    const std::string line = fittedline(fraction, stage, terminalcolumns(fd_));
    if (line == last_ && drawn_) return;
    draw(line);
}

void progressbar::done() {
    if (!shown_) return;
    show(1.0, "Finished");
    writeall(fd_, "\n");
    drawn_ = false;
    last_.clear();
}

void progressbar::clear() {
    if (!shown_ || !drawn_) return;
    writeall(fd_, dumbterminal() ? "\r" + std::string(last_.size(), ' ') + "\r" : std::string("\r\033[K"));
    drawn_ = false;
    last_.clear();
}

void progressbar::print(const std::string& line) {
    const bool redraw = drawn_;
    clear();
    std::fflush(stderr);
    writeall(fd_, line + "\n");
    if (redraw) draw(fittedline(fraction_, stage_, terminalcolumns(fd_)));
}

}  // namespace vaultrine::cli
