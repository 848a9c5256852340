// Running the real `vaultrine` as a user would, and as a hostile or unlucky
// one: what a run leaves behind (processes, files), a full disk, other
// users, and the length of the long loops. The rest is in harness.h.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace vaultrine::testing {

// What a run told besides its closing "wrote ..." line: its notes, warnings
// and failure, which -q does not show.
inline std::string besidesresult(const std::string& err) {
    std::string out;
    for (const std::string& l : lines(err)) {
        if (l.rfind("vaultrine: wrote ", 0) != 0) out += l + "\n";
    }
    return out;
}

// A failure as the command reports one: a single line, "vaultrine: ..." (notes
// and warnings may come before it).
inline ::testing::AssertionResult onefailureline(const std::string& err) {
    std::size_t lines = 0;
    for (const std::string& l : linesof(err, "")) {
        if (l.rfind("vaultrine: note: ", 0) == 0 || l.rfind("vaultrine: warning: ", 0) == 0) continue;
        // A sanitizer's report (instrumented builds: a worker that died of a
        // signal, the leak check at exit) is not the command's.
        if (l.rfind("==", 0) == 0 || l.find("Sanitizer") != std::string::npos || l.rfind("    #", 0) == 0 ||
            l.empty()) {
            continue;
        }
        if (l.rfind("vaultrine: ", 0) != 0) return ::testing::AssertionFailure() << "a stray line: " << l;
        ++lines;
    }
    if (lines != 1) return ::testing::AssertionFailure() << lines << " failure lines in: " << err;
    return ::testing::AssertionSuccess();
}

// The processes a run may leave: with the test as the subreaper, every
// orphaned descendant (a worker whose command died) becomes its child.
struct reaper {
    reaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

    static std::vector<pid_t> children() {
        std::vector<pid_t> out;
        std::error_code ec;
        for (fs::directory_iterator e("/proc", ec), end; !ec && e != end; e.increment(ec)) {
            const std::string name = e->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = slurptext(e->path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != ::getpid()) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if (state == 'Z') {
                ::waitpid(pid, nullptr, WNOHANG);
                continue;
            }
            out.push_back(pid);
        }
        return out;
    }

    // The children still alive after `grace` (besides `known`), killed then.
    static std::vector<pid_t> strays(std::chrono::milliseconds grace, const std::set<pid_t>& known = {}) {
        const auto until = std::chrono::steady_clock::now() + grace;
        for (;;) {
            std::vector<pid_t> left;
            for (pid_t p : children()) {
                if (!known.count(p)) left.push_back(p);
            }
            if (left.empty()) return left;
            if (std::chrono::steady_clock::now() >= until) {
                for (pid_t p : left) {
                    ::kill(p, SIGKILL);
                    ::waitpid(p, nullptr, 0);
                }
                return left;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The command line of a process, words joined by spaces.
    static std::string commandline(pid_t pid) {
        std::string c = slurptext("/proc/" + std::to_string(pid) + "/cmdline");
        for (char& ch : c) ch = ch == '\0' ? ' ' : ch;
        return c;
    }
};

inline bool isroot() { return ::geteuid() == 0; }

// A small tmpfs, unmounted whatever happens.
struct smalldisk {
    workdir base{"vaultrine-disk"};
    fs::path dir;
    bool mounted = false;
    explicit smalldisk(const std::string& size) {
        dir = base / "mnt";
        fs::create_directory(dir);
        mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=0755").c_str()) == 0;
    }
    smalldisk(const smalldisk&) = delete;
    smalldisk& operator=(const smalldisk&) = delete;
    ~smalldisk() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
    fs::path operator/(const std::string& name) const { return dir / name; }
    // Fills it with `name` until at most `room` bytes are left.
    void fill(const std::string& name, std::uintmax_t room) {
        const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<char> chunk(4096, 'f');
        for (;;) {
            const fs::space_info s = fs::space(dir);
            if (s.available <= room) break;
            const std::size_t n = std::min<std::uintmax_t>(chunk.size(), s.available - room);
            if (::write(fd, chunk.data(), n) <= 0) break;
        }
        ::close(fd);
    }
};

// Two unprivileged users sharing a group, removed whatever happens. Made
// under names of this process, so that tests running at once do not meet.
struct accounts {
    std::string group, victimname, attackername;
    uid_t victim = 0, attacker = 0;
    gid_t gid = 0, victimgid = 0, attackergid = 0;
    bool made = false;

    accounts() {
        static int serial = 0;
        const std::string tag = std::to_string(::getpid()) + (serial++ ? "x" + std::to_string(serial) : "");
        group = "vtg" + tag;
        victimname = "vtv" + tag;
        attackername = "vta" + tag;
        // useradd takes a lock on the account files: tests running at once retry.
        const auto retry = [](const std::string& cmd) {
            for (int i = 0; i < 50; ++i) {
                if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return false;
        };
        made = retry("groupadd " + group) && retry("useradd -M -N -s /usr/sbin/nologin -G " + group + " " + victimname) &&
               retry("useradd -M -N -s /usr/sbin/nologin -G " + group + " " + attackername);
        if (!made) return;
        const auto idof = [](const std::string& what) { return static_cast<unsigned>(std::stoul(shell(what))); };
        victim = idof("id -u " + victimname);
        attacker = idof("id -u " + attackername);
        victimgid = idof("id -g " + victimname);
        attackergid = idof("id -g " + attackername);
        gid = idof("getent group " + group + " | cut -d: -f3");
    }
    accounts(const accounts&) = delete;
    accounts& operator=(const accounts&) = delete;
    ~accounts() {
        for (const std::string& u : {victimname, attackername}) {
            for (int i = 0; i < 50 && std::system(("id -u " + u + " >/dev/null 2>&1").c_str()) == 0; ++i) {
                if (std::system(("userdel " + u + " >/dev/null 2>&1").c_str()) != 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        }
        for (int i = 0; i < 50 && std::system(("getent group " + group + " >/dev/null").c_str()) == 0; ++i) {
            if (std::system(("groupdel " + group + " >/dev/null 2>&1").c_str()) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    // A launch as one of them.
    void as(launch& l, bool victimside) const {
        l.uid = victimside ? victim : attacker;
        l.gid = victimside ? victimgid : attackergid;
        l.groups = {gid};
    }
};

// How many runs the long loops make: VAULTRINE_LONG_RUNS, else `suite`.
inline int longruns(int suite) {
    const char* v = std::getenv("VAULTRINE_LONG_RUNS");
    return v != nullptr && *v != '\0' ? std::atoi(v) : suite;
}
inline bool longmode() { return longruns(0) > 0; }

}  // namespace vaultrine::testing
