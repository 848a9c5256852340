/*
 * Handlers do no more than count stop signals or interrupt a blocked call; the program polls
 * stopsignals and acts outside signal context.
 */
#include "cli/signals.h"

#include <signal.h>

#include <atomic>

namespace vaultrine::cli {

namespace {

std::atomic<int> arrived{0};
static_assert(std::atomic<int>::is_always_lock_free);

void count(int) { arrived.fetch_add(1, std::memory_order_relaxed); }

// Empty but needed: a signal set to SIG_IGN would not interrupt the blocked call.
void nothing(int) {}

}  // namespace

void catchstopsignals() {
    struct sigaction sa {};
    sa.sa_handler = count;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

void catchwakesignal() {
    struct sigaction sa {};
    sa.sa_handler = nothing;  // and no SA_RESTART: the call it lands in fails with EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(WAKESIGNAL, &sa, nullptr);
}

int stopsignals() { return arrived.load(std::memory_order_relaxed); }

}  // namespace vaultrine::cli
