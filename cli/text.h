// Numbers and times as the command's messages write them.
#pragma once

#include <string>

namespace vaultrine::cli {

// One number through a printf format: fmt("%.2f", 0.5).
std::string fmt(const char* format, double v);

// "750 ms", "2.97 s", "3 min 5.0 s", "3 h 22 min 53 s".
std::string durationtext(double seconds);

}  // namespace vaultrine::cli
