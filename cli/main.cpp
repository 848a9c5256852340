// vaultrine: echoes audio files through vaultrine-worker, which it finds
// beside itself.
#include <cstdio>
#include <exception>

#include "cli/command.h"
#include "cli/failure.h"

int main(int argc, char** argv) {
    using namespace vaultrine::cli;
    try {
        const parsed p = parsecommand(argc, argv);
        if (!p.req) {
            std::fputs(p.print.c_str(), stdout);
            return EXIT_OK;
        }
        return runcommand(*p.req);
    } catch (const failure& f) {
        std::fprintf(stderr, "vaultrine: %s\n", f.what());
        return f.code;
    } catch (const std::exception& e) {
        // What is left (the private directory, starting the worker) is the worker's machinery.
        std::fprintf(stderr, "vaultrine: %s\n", e.what());
        return EXIT_WORKER;
    }
}
