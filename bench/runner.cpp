// runner [--rounds N] PLAN: times the commands of a plan, interleaved round
// by round, and prints one table of medians.
//
// A plan is a text file. "scenario TITLE" starts a scenario; each following
// line "TOOL COMMAND..." is one command of it, split at spaces (no shell);
// "> FILE" at its end sends standard output to FILE. "fresh FILE..." names
// output files removed before every run, so that each command writes a new
// file instead of paying for dropping the last run's. Blank lines and lines
// starting with # are skipped.
//
// Each run's figures come from wait4 of the process: wall time, user plus
// system time of the process and every descendant it waited for, and the peak
// resident size of the largest process among them. Before each run, untimed,
// the outputs named by "fresh" are removed and dirty pages written back.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct command {
    std::string tool;
    std::vector<std::string> argv;
    std::string stdoutfile;
    std::vector<double> wall, cpu;
    double peakmib = 0;
    int failures = 0;
};

struct scenario {
    std::string title;
    std::vector<command> commands;
    std::vector<std::pair<std::string, std::string>> ratios;  // "ratio A B": A's wall time over B's, told below the table
};

std::vector<std::string> fresh;  // outputs removed before every run

std::vector<scenario> readplan(const char* file) {
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "runner: cannot read %s\n", file);
        std::exit(2);
    }
    std::vector<scenario> plan;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "fresh") {
            for (std::string f; words >> f;) fresh.push_back(f);
            continue;
        }
        if (first == "scenario") {
            std::string rest;
            std::getline(words, rest);
            plan.push_back({rest.substr(rest.find_first_not_of(' ')), {}, {}});
            continue;
        }
        if (plan.empty()) {
            std::fprintf(stderr, "runner: a command before any scenario: %s\n", line.c_str());
            std::exit(2);
        }
        if (first == "ratio") {
            std::string a, b;
            words >> a >> b;
            plan.back().ratios.emplace_back(a, b);
            continue;
        }
        command c;
        c.tool = first;
        for (std::string w; words >> w;) {
            if (w == ">") {
                words >> c.stdoutfile;
                break;
            }
            c.argv.push_back(w);
        }
        plan.back().commands.push_back(std::move(c));
    }
    return plan;
}

void runonce(command& c) {
    // Untimed: remove the last run's outputs and write back what it left
    // dirty, so that no command pays for another's output.
    for (const std::string& f : fresh) ::unlink(f.c_str());
    ::sync();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!c.stdoutfile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, c.stdoutfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : c.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "runner: cannot start %s\n", argv[0]);
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage use{};
    while (wait4(pid, &status, 0, &use) < 0) {
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++c.failures;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    c.wall.push_back(wall);
    c.cpu.push_back(seconds(use.ru_utime) + seconds(use.ru_stime));
    c.peakmib = std::max(c.peakmib, static_cast<double>(use.ru_maxrss) / 1024.0);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of the per-round ratios a / b: paired, so drift of the machine's
// speed between rounds cancels.
double pairedratio(const command& a, const command& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.wall.size() && i < b.wall.size(); ++i) r.push_back(a.wall[i] / b.wall[i]);
    return median(r);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    const char* planfile = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            planfile = argv[i];
        }
    }
    if (planfile == nullptr || rounds < 1) {
        std::fprintf(stderr, "usage: runner [--rounds N] PLAN\n");
        return 2;
    }
    std::vector<scenario> plan = readplan(planfile);
    for (scenario& s : plan) {
        for (command& c : s.commands) runonce(c);  // warm-up, not counted
        for (command& c : s.commands) {
            c.wall.clear();
            c.cpu.clear();
        }
    }
    for (int r = 0; r < rounds; ++r) {
        std::fprintf(stderr, "round %d of %d\n", r + 1, rounds);
        for (scenario& s : plan) {
            // Each round starts one command further on: a place in the
            // round that costs (the first after another scenario, say)
            // falls on every command alike.
            const std::size_t n = s.commands.size();
            for (std::size_t i = 0; i < n; ++i) runonce(s.commands[(i + static_cast<std::size_t>(r)) % n]);
        }
    }

    std::printf("| scenario | tool | wall s | CPU s | peak MiB | / ffmpeg | / sox | / cat | / worker |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    bool failed = false;
    for (const scenario& s : plan) {
        std::map<std::string, const command*> by;
        for (const command& c : s.commands) by[c.tool] = &c;
        for (const command& c : s.commands) {
            std::string ratios = " | | | |";
            // Ours (the command, the worker) against the peers, and the command against the worker alone.
            if (c.tool != "ffmpeg" && c.tool != "sox" && c.tool != "cat") {
                ratios.clear();
                for (const char* other : {"ffmpeg", "sox", "cat", "worker"}) {
                    if (c.tool == other) {
                        ratios += " |";
                        continue;
                    }
                    char cell[32] = "";
                    if (by.count(other) != 0) std::snprintf(cell, sizeof cell, "%.3f", pairedratio(c, *by[other]));
                    ratios += std::string(" ") + cell + " |";
                }
            }
            std::printf("| %s | %s | %.3f | %.3f | %.1f |%s%s\n", s.title.c_str(), c.tool.c_str(), median(c.wall),
                        median(c.cpu), c.peakmib, ratios.c_str(), c.failures != 0 ? " (FAILED)" : "");
            failed = failed || c.failures != 0;
        }
    }
    bool told = false;
    for (const scenario& s : plan) {
        std::map<std::string, const command*> by;
        for (const command& c : s.commands) by[c.tool] = &c;
        for (const auto& [a, b] : s.ratios) {
            if (by.count(a) == 0 || by.count(b) == 0) continue;
            std::printf("%s- %s: %s / %s %.3f\n", told ? "" : "\n", s.title.c_str(), a.c_str(), b.c_str(),
                        pairedratio(*by[a], *by[b]));
            told = true;
        }
    }
    std::printf("\nmedians of %d interleaved rounds, each begun one command further on, after one warm-up; ratios are "
                "medians of per-round wall-time ratios\n",
                rounds);
    return failed ? 1 : 0;
}
