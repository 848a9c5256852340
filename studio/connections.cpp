#include "studio/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace vaultrine::studio {

namespace {

using clock = std::chrono::steady_clock;

// Set while a connection is run in the accepting thread because no thread
// could be made for it: it is closed at once.
thread_local bool shedding = false;

// A connection's socket that reads nothing after its deadline: each wait for
// bytes lasts no longer than the time left, so that a trickle of single bytes
// cannot stretch a request beyond it. Once past it, nothing more is read or
// written (no answer to a request that never came whole).
class deadlinestream : public httplib::Stream {
public:
    deadlinestream(int sock, int readms, int writems) : sock_(sock), readms_(readms), writems_(writems) {}

    void until(clock::time_point deadline) { deadline_ = deadline; }
    bool expired() const { return expired_; }
    bool buffered() const { return at_ < size_; }

    // Whether a byte comes within `ms` (and the deadline).
    bool awaitbyte(int ms) const { return buffered() || wait(POLLIN, ms, true); }

    bool is_readable() const override { return awaitbyte(readms_); }
    bool is_writable() const override { return !expired_ && wait(POLLOUT, writems_, false); }

    ssize_t read(char* ptr, std::size_t size) override {
        if (expired_) return -1;
        if (!buffered()) {
            if (!wait(POLLIN, readms_, true)) return -1;
            if (size < sizeof buffer_) {
                const ssize_t n = receive(buffer_, sizeof buffer_);
                if (n <= 0) return n;
                at_ = 0;
                size_ = static_cast<std::size_t>(n);
            } else {
                return receive(ptr, size);
            }
        }
        const std::size_t n = std::min(size, size_ - at_);
        std::copy_n(buffer_ + at_, n, ptr);
        at_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    int socket() const override { return sock_; }

private:
    // Waits at most `ms`, and for reads no later than the deadline.
    bool wait(short events, int ms, bool reading) const {
        if (reading) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - clock::now()).count();
            if (left <= 0) {
                expired_ = true;
                return false;
            }
            ms = static_cast<int>(std::min<long long>(ms, left));
        }
        pollfd p{sock_, events, 0};
        int n;
        do n = ::poll(&p, 1, ms);
        while (n < 0 && errno == EINTR);
        if (n == 0 && reading && clock::now() >= deadline_) expired_ = true;
        return n > 0;
    }

    ssize_t receive(char* into, std::size_t size) {
        ssize_t n;
        do n = ::recv(sock_, into, size, 0);
        while (n < 0 && errno == EINTR);
        return n;
    }

    template <typename F>
    void address(F f, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        if (f(sock_, reinterpret_cast<sockaddr*>(&a), &length) != 0 || a.ss_family != AF_INET) return;
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(in.sin_port);
    }

    int sock_;
    int readms_, writems_;
    clock::time_point deadline_ = clock::now();
    mutable bool expired_ = false;
    char buffer_[4096];
    std::size_t at_ = 0, size_ = 0;
};

// The time a body may take, by its declared length (one beyond the bounds is
// refused before it is read).
clock::duration bodytime(const httplib::Request& req) {
    const std::string length = req.get_header_value("Content-Length");
    const unsigned long long n = std::strtoull(length.c_str(), nullptr, 10);
    const unsigned long long seconds = std::min<unsigned long long>(n, 1ULL << 40) / BODYRATE;
    return BODYTIME + std::chrono::seconds(seconds);
}

int milliseconds(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

}  // namespace

// A thread for each connection: an idle one costs a sleeping thread, where a
// pool would let a few of them hold every thread it has.
class guardedserver::threads : public httplib::TaskQueue {
public:
    explicit threads(guardedserver& server) : server_(server) {}

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            ++running_;
        }
        try {
            std::thread([this, fn]() mutable {
                fn();
                fn = nullptr;  // its captures go before the count says this thread is done
                std::lock_guard lock(mutex_);
                if (--running_ == 0) ended_.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            {
                std::lock_guard lock(mutex_);
                --running_;
            }
            shedding = true;
            fn();
            shedding = false;
        }
    }

    void shutdown() override {
        server_.cutwaiting();
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return running_ == 0; });
    }

private:
    guardedserver& server_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t running_ = 0;
};

guardedserver::guardedserver() {
    new_task_queue = [this] { return new threads(*this); };
}

void guardedserver::deepenqueue() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool guardedserver::startwaiting(connection& c) {
    std::lock_guard lock(mutex_);
    if (stopping_ || c.cut) return false;
    if (waiting_.size() >= WAITINGLIMIT) {
        connection* oldest = waiting_.front();
        waiting_.pop_front();
        oldest->listed = false;
        oldest->cut = true;
        ::shutdown(oldest->sock, SHUT_RDWR);
    }
    c.at = waiting_.insert(waiting_.end(), &c);
    c.listed = true;
    return true;
}

void guardedserver::stopwaiting(connection& c) {
    std::lock_guard lock(mutex_);
    if (c.listed) waiting_.erase(c.at);
    c.listed = false;
}

void guardedserver::cutwaiting() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (connection* c : waiting_) {
        c->listed = false;
        c->cut = true;
        ::shutdown(c->sock, SHUT_RDWR);
    }
    waiting_.clear();
}

// httplib's own loop over a connection's requests, with the deadlines.
bool guardedserver::process_and_close_socket(int sock) {
    bool ok = false;
    if (!shedding) {
        connection c;
        c.sock = sock;
        deadlinestream strm(sock, milliseconds(read_timeout_sec_, read_timeout_usec_),
                            milliseconds(write_timeout_sec_, write_timeout_usec_));
        auto since = clock::now();
        for (std::size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
            strm.until(since + HEADTIME);
            if (!startwaiting(c)) break;
            // Between requests a connection waits as long as httplib's
            // keep-alive, within the head's deadline.
            if (count != keep_alive_max_count_ && !strm.awaitbyte(milliseconds(keep_alive_timeout_sec_, 0))) {
                stopwaiting(c);
                break;
            }
            bool closed = false;
            ok = process_request(strm, count == 1, closed, [&](httplib::Request& req) {
                stopwaiting(c);
                strm.until(clock::now() + bodytime(req));
            });
            stopwaiting(c);
            if (!ok || closed || strm.expired()) break;
            since = clock::now();
            std::lock_guard lock(mutex_);
            if (c.cut) break;
        }
        stopwaiting(c);  // out of waiting_ before the number can be reused
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace vaultrine::studio
