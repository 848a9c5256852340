// The progress bar on standard error, drawn from the worker's status record.
#pragma once

#include <cstdint>
#include <string>

namespace vaultrine::cli {

// The share of a job done, 0..1, from the record's total and the blocks
// still to go.
double donefraction(std::int32_t total, std::int32_t progress);

// "[##########----------]  50%  Processing"
std::string barline(double fraction, const std::string& stage, int width = 30);

class progressbar {
public:
    explicit progressbar(bool shown) : shown_(shown) {}
    void show(double fraction, const std::string& stage);
    void done();   // the full bar, and the line ended
    void clear();  // the line erased, before a message
    bool shown() const { return shown_; }

private:
    bool shown_;
    bool drawn_ = false;
    std::string last_;
};

}  // namespace vaultrine::cli
