/*
 * Turns the way the worker ended into a verdict, with the failure to throw where there is one. The
 * exit code for a refused intake is looked at first, then whether the worker exited with 0 and set
 * FIN, and only then the text it posted and the ERROR flag. Known error texts are sorted into
 * input, output and worker failures, each with its own exit code.
 */
#include "cli/render/judge.h"

#include <cstring>

#include "cli/text.h"
#include "control/status.h"

namespace vaultrine::cli {

failure jobfailure(const std::string& text, const std::string& input, const std::string& output, std::int32_t bl,
                   int channels) {
    // The texts are compared whole, so one worded differently falls through to the last line and
    // counts as a worker failure.
    if (text == "Could not open source file!") return {EXIT_INPUT, "the worker could not open " + input};
    if (text == "Read error!") return {EXIT_INPUT, input + " ended early while it was read"};
    if (text == "Could not open destination file!") return {EXIT_OUTPUT, "the worker could not create " + output};
    if (text == "Write error!") return {EXIT_OUTPUT, "writing " + output + " failed"};
    if (text == "Sub: Out of mem!") {
        // A block length of 131072 with two output channels gives 131072 * 2 * 2 * 4 bytes, told
        // as 2 MiB. The cast comes first, so the product is not taken in 32 bits.
        const double mib = static_cast<double>(bl) * 2 * 2 * (channels + 2) / (1024.0 * 1024.0);
        return {EXIT_WORKER, "the worker has no memory for its rings (about " + fmt("%.0f", mib) + " MiB)"};
    }
    if (text == "Out of memory!") return {EXIT_WORKER, "the worker has no memory for the echo list"};
    return {EXIT_WORKER, "the worker refused the job: " + text};
}

std::string endedhow(int rc) {
    // 137 is told as signal 9; 128 itself is still an exit code.
    if (rc > 128) return "killed by signal " + std::to_string(rc - 128) + ", " + strsignal(rc - 128);
    return "exit code " + std::to_string(rc);
}

judgement judge(const workerend& end, const jobnames& job) {
    judgement j;
    const auto fails = [&](failure f) {
        j.is = judgement::verdict::failed;
        j.fault = std::move(f);
        return j;
    };
    if (end.rc == WORKER_INTAKEFAILED) {
        std::string console = end.console;
        // Line breaks become spaces and trailing ones go, so that the failure stays on one line.
        for (char& c : console) c = c == '\n' ? ' ' : c;
        while (!console.empty() && console.back() == ' ') console.pop_back();
        return fails({EXIT_WORKER, "the worker refused the job: " + console +
                                       ((end.flags & ERROR) != 0 ? " (" + end.text + ")" : "")});
    }
    const bool finished = end.rc == 0 && (end.flags & FIN) != 0;
    if (!finished) return fails({EXIT_WORKER, "the worker ended without finishing the job (" + endedhow(end.rc) + ")"});
    // Asked before the ERROR flag, so that an interruption with the flag set is not told as a
    // failure.
    if (end.text == "Interrupted") {
        j.is = judgement::verdict::interrupted;
        return j;
    }
    if ((end.flags & ERROR) != 0) {
        // Set before the call below, which returns a copy of the judgement as it then stands.
        j.askwhy = job.workerwrites && end.text == "Write error!";
        return fails(jobfailure(end.text, job.input, job.output, job.bl, job.channels));
    }
    if (end.text != "Finished") return fails({EXIT_WORKER, "the worker ended with '" + end.text + "'"});
    return j;
}

}  // namespace vaultrine::cli
