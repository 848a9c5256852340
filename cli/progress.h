// The progress bar on standard error: one line redrawn in place, as wide as
// the terminal allows.
#pragma once

#include <cstdint>
#include <string>

namespace vaultrine::cli {

// The share of a job done, 0..1, from the record's total and the blocks
// still to go.
double donefraction(std::int32_t total, std::int32_t progress);

// "[##########----------]  50%  Processing"
std::string barline(double fraction, const std::string& stage, int width = 30);

// The line for a terminal `columns` wide: the bar shrinks (to nothing, then
// the label is cut) so that the line never reaches the last column, where a
// terminal would wrap it.
std::string fittedline(double fraction, const std::string& stage, int columns);

// The width of the terminal on `fd`; 80 when it has none.
int terminalcolumns(int fd);

bool dumbterminal();  // TERM=dumb: no escapes

class progressbar {
public:
    // Shown only when asked and standard error is a terminal.
    explicit progressbar(bool shown, int fd = 2) : shown_(shown), fd_(fd) {}
    progressbar(const progressbar&) = delete;
    progressbar& operator=(const progressbar&) = delete;
    void show(double fraction, const std::string& stage);
    void done();   // the full bar, and the line ended
    void clear();  // the line erased, before a message
    // A whole line above the bar, which is then drawn again.
    void print(const std::string& line);
    bool shown() const { return shown_; }

private:
    void draw(const std::string& line);

    bool shown_;
    int fd_;
    bool drawn_ = false;
    std::string last_;
    double fraction_ = 0;
    std::string stage_;
};

}  // namespace vaultrine::cli
