// The studio's connections: each has a thread of its own, each request a
// deadline for its head and one for its body, and those still sending a
// head are capped, so that idle or trickling clients, however many, cannot
// keep a request that carries the token from being answered.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace vaultrine::studio {

// A request's line and headers, from the connection's opening or the previous
// answer: the page's requests take milliseconds, a slow client's trickle is
// cut here however it spaces its bytes.
inline constexpr std::chrono::seconds HEADTIME{10};
// A body: this, and a second more for every BODYRATE bytes it declares. Over
// loopback a 512 MiB upload takes seconds; its bound is 522 s.
inline constexpr std::chrono::seconds BODYTIME{10};
inline constexpr std::size_t BODYRATE = 1024 * 1024;
// Connections still awaiting or sending a head. One more closes the one that
// has waited longest, so that a flood cycles through its own connections and
// never shuts out a new one.
inline constexpr std::size_t WAITINGLIMIT = 256;

class guardedserver : public httplib::Server {
public:
    guardedserver();

    // A listen queue deeper than httplib's 5, so that a burst of connections
    // is not met with dropped SYNs (a second's wait each). After binding.
    void deepenqueue();

private:
    struct connection {
        int sock = -1;
        bool listed = false;  // in waiting_
        bool cut = false;     // shut down by the server
        std::list<connection*>::iterator at;
    };
    class threads;
    friend class threads;

    bool process_and_close_socket(int sock) override;
    // False when the server is stopping.
    bool startwaiting(connection& c);
    void stopwaiting(connection& c);
    // Shuts down every connection still waiting for a head, and admits no more.
    void cutwaiting();

    std::mutex mutex_;
    std::list<connection*> waiting_;  // the longest waiting first
    bool stopping_ = false;
};

}  // namespace vaultrine::studio
