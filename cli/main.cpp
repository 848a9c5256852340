// vaultrine: echoes audio files through vaultrine-worker, which it finds
// beside itself.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/batch.h"
#include "cli/command.h"
#include "cli/failure.h"
#include "lib/inprocess.h"

namespace {

// Descriptors 0 to 2 that are closed would be handed to the first files
// opened, and messages would land in them.
void holdstandardfds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) ::close(null);
        }
    }
}

// `vaultrine studio ...` becomes the studio's program, found beside this one,
// never by a name relative to wherever the user stands.
int runstudio(char** argv) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "vaultrine: cannot start the studio: cannot find this program: %s\n", ec.message().c_str());
        return vaultrine::cli::EXIT_WORKER;
    }
    const std::string studio = (self.parent_path() / "vaultrine-studio").string();
    ::execv(studio.c_str(), argv);
    std::fprintf(stderr, "vaultrine: cannot start the studio %s: %s\n", studio.c_str(), std::strerror(errno));
    return vaultrine::cli::EXIT_WORKER;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vaultrine::cli;
    holdstandardfds();
    if (argc > 1 && std::string_view(argv[1]) == "studio") return runstudio(argv);
    try {
        const parsed p = parsecommand(argc, argv);
        if (!p.req) {
            std::fputs(p.print.c_str(), stdout);
            return EXIT_OK;
        }
        const request& r = *p.req;
        // -o DIR: many files; --show and --list-presets only print.
        if (!r.outdir.empty() && !r.show && !r.listpresets) {
            // A worker of the user's choosing runs every file.
            const char* chosen = std::getenv("VAULTRINE_WORKER");
            if (chosen != nullptr && *chosen != '\0') return runbatch(r);
            return runbatch(r, [](const request& one, const renderhooks& hooks) {
                return vaultrine::library::renderinprocess(one, hooks, vaultrine::library::BATCHINMEMORY);
            });
        }
        return runcommand(r);
    } catch (const failure& f) {
        std::fprintf(stderr, "vaultrine: %s\n", f.what());
        return f.code;
    } catch (const std::exception& e) {
        // What is left (the private directory, starting the worker) is the worker's machinery.
        std::fprintf(stderr, "vaultrine: %s\n", e.what());
        return EXIT_WORKER;
    }
}
