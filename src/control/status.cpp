/*
 * Publishes the worker's state to the controller through shared memory. attach must succeed before
 * any other call that touches the record or the text. A posting stores its data first and ORs the
 * flag last with release order, so a reader that sees the flag through an acquire load also sees
 * that data.
 */
#include "control/status.h"

#include <atomic>

namespace vaultrine {

// The two sides are separate processes, and a lock inside an atomic would not be shared between
// them.
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::int32_t>::is_always_lock_free);

bool statuschannel::attach(void* base, std::size_t size, std::uint32_t status, std::uint32_t msgbuf) {
    if (base == nullptr || status % 4 != 0) return false;
    // Comparing with size first keeps the subtraction from wrapping below zero.
    if (status > size || size - status < STATUSREC) return false;
    if (msgbuf > size || size - msgbuf < MSGBUF) return false;
    // Widened to 64 bits so that an offset near the 32-bit limit cannot wrap. Record at 0 and text
    // at 64 pass, since 0 + 12 <= 64.
    const bool apart = std::uint64_t{status} + STATUSREC <= msgbuf || std::uint64_t{msgbuf} + MSGBUF <= status;
    if (!apart) return false;
    if (reinterpret_cast<std::uintptr_t>(base) % alignof(std::uint32_t) != 0) return false;
    record_ = reinterpret_cast<std::uint32_t*>(static_cast<char*>(base) + status);
    text_ = static_cast<char*>(base) + msgbuf;
    return true;
}

std::uint32_t statuschannel::flags() const {
    return std::atomic_ref<std::uint32_t>(record_[0]).load(std::memory_order_acquire);
}

// Replaces the whole word, dropping bits already set; orflags keeps them.
void statuschannel::storeflags(std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(record_[0]).store(value, std::memory_order_release);
}

void statuschannel::orflags(std::uint32_t bits) {
    std::atomic_ref<std::uint32_t>(record_[0]).fetch_or(bits, std::memory_order_release);
}

void statuschannel::storeprogress(std::int32_t value) {
    // Kept privately so that error() can report it to the watcher without reading shared memory.
    lastprogress_ = value;
    std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(record_ + 1))
        .store(value, std::memory_order_relaxed);
}

void statuschannel::storetotal(std::int32_t value) {
    std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(record_ + 2))
        .store(value, std::memory_order_relaxed);
}

void statuschannel::copytext(const char* text) {
    // Byte by byte as relaxed atomics: the controller may read while we write.
    std::size_t i = 0;
    // Copies the NUL too; text must fit in MSGBUF bytes with it, as no length is checked.
    do {
        std::atomic_ref<char>(text_[i]).store(text[i], std::memory_order_relaxed);
    } while (text[i++] != '\0');
}

void statuschannel::writestat(std::int32_t progress, const char* text, std::uint32_t flag) {
    storeprogress(progress);
    copytext(text);
    orflags(flag);
    if (watcher_ != nullptr) watcher_(watchcontext_, text, flag, progress);
}

void statuschannel::error(const char* text) {
    copytext(text);
    orflags(ERROR);
    if (watcher_ != nullptr) watcher_(watchcontext_, text, ERROR, lastprogress_);
}

}  // namespace vaultrine
