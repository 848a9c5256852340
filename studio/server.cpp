// The studio's server: 127.0.0.1 only, a session token on every request, the
// Host header checked against DNS rebinding, bodies bounded, idle and slow
// clients cut (studio/connections.h), and a clean stop on SIGINT, SIGTERM or
// SIGHUP.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <httplib.h>
#include <chrono>
#include <thread>

#include "cli/failure.h"
#include "studio/api.h"
#include "studio/connections.h"
#include "studio/session.h"
#include "studio/studio.h"

extern char** environ;

namespace vaultrine::studio {

namespace {

// 32 random bytes become 64 hex digits. getrandom may be interrupted or return fewer bytes than
// asked, so the loop goes on until the array is full.
std::string newtoken() {
    unsigned char bytes[32];
    for (std::size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xaf gives 10 and 15, so "af".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Takes as long for every wrong token of the right length.
bool sametoken(const std::string& given, const std::string& token) {
    // A missing token arrives as an empty string and ends here.
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        // Each differing bit is gathered in `diff` and the loop does not leave early, so the time
        // taken does not tell how many leading characters were right.
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return diff == 0;
}

// The page gets its errors as JSON, {"error": text}, whichever check turned the request down.
void refuse(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(json{{"error", text}}.dump(), "application/json; charset=utf-8");
}

// Signals reach the watcher thread through a pipe.
int signalpipe[2] = {-1, -1};

// A handler may call just a few functions, write() among them. Taking session's mutex here could
// deadlock with the thread that was interrupted, so the work is left to the watcher.
void onsignal(int) {
    const char c = 's';
    [[maybe_unused]] const ssize_t n = ::write(signalpipe[1], &c, 1);
}

// The browser is given a private page (0600, in the cache, which is 0700)
// that goes on to the address with its token: the arguments of xdg-open and
// of the browser stand in /proc/PID/cmdline, which every local user can read.
// Its file URL, or nothing when it cannot be made.
std::string launchpage(const std::string& cachedir, const std::string& url) {
    const std::string path = cachedir + "/open.html";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "";
    const std::string page = "<!doctype html><meta charset=\"utf-8\"><title>Vaultrine Studio</title>"
                             "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\"><a href=\"" + url +
                             "\">Vaultrine Studio</a>\n";
    const bool written = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    ::close(fd);
    if (!written) return "";
    std::string file = "file://";
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char c : path) {
        if (std::isalnum(c) != 0 || std::strchr("/-._~", c) != nullptr) {
            file += static_cast<char>(c);
        } else {
            file += '%';
            file += hex[c >> 4];
            file += hex[c & 15];
        }
    }
    return file;
}

// Looks along PATH first and does nothing when xdg-open is not there. Failure to start it is not
// reported either: the address has been printed by then.
void openbrowser(const std::string& url) {
    const char* path = std::getenv("PATH");
    bool found = false;
    for (std::string dirs = path ? path : ""; !dirs.empty() && !found;) {
        const std::size_t colon = dirs.find(':');
        const std::string dir = dirs.substr(0, colon);
        found = !dir.empty() && ::access((dir + "/xdg-open").c_str(), X_OK) == 0;
        // Drops the part just tried: "/a:/b" leaves "/b", and a last part without a colon leaves
        // "", which ends the loop.
        dirs = colon == std::string::npos ? "" : dirs.substr(colon + 1);
    }
    if (!found) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptors 0 to 2 lead to /dev/null, so that the browser's messages do not mix with the
    // studio's own output.
    for (int i = 0; i < 3; ++i) posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // In a session of its own the browser does not get the terminal's Ctrl-C that stops the
    // studio.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string prog = "xdg-open", arg = url;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "xdg-open", &fa, &attr, argv, environ) == 0) {
        // Someone has to wait for the child or it stays a zombie; a detached thread does so
        // without holding up the server.
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
}

}  // namespace

int run(int argc, char** argv) {
    CLI::App app{"vaultrine studio: design an echo by looking and listening, in the browser.\n\n"
                 "Serves a page on 127.0.0.1 that lists, reads and writes audio files and presets in DIR\n"
                 "only, and prints its address (with the session's token) as the first line.\n"
                 "Ctrl-C stops it: running renders are aborted and the private cache removed (exit 130).",
                 "vaultrine studio"};
    app.set_help_flag("-h,--help", "print this help and exit");
    int port = 0;
    bool noopen = false;
    std::string dir = ".";
    app.add_option("--port", port, "the port to listen on; 0 picks a free one (0)")
        ->check(CLI::Range(0, 65535))
        ->type_name("N");
    app.add_flag("--no-open", noopen, "do not open the default browser");
    app.add_option("dir", dir, "the folder of audio files and presets (.)")->type_name("DIR");
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return cli::EXIT_OK;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "vaultrine: %s (see vaultrine studio --help)\n", e.what());
        return cli::EXIT_USAGE;
    }

    std::unique_ptr<session> s;
    try {
        s = std::make_unique<session>(dir, newtoken());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vaultrine: %s\n", e.what());
        return cli::EXIT_INPUT;
    }

    guardedserver server;
    server.set_payload_max_length(UPLOADLIMIT);
    server.set_tcp_nodelay(true);  // small answers go out at once, not after a delayed ACK
    server.set_default_headers({{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"}});
    server.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        // Ranges are the file handler's to answer (it knows the size): httplib
        // would cut every answer to them, JSON ones included.
        const_cast<httplib::Request&>(req).ranges.clear();
        const std::string host = req.get_header_value("Host");
        const std::string p = std::to_string(s->port);
        if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
            refuse(res, 403, "this studio answers to 127.0.0.1:" + p + " only");
            return R::Handled;
        }
        const std::string given =
            req.has_header("X-Vaultrine-Token") ? req.get_header_value("X-Vaultrine-Token") : req.get_param_value("token");
        if (!sametoken(given, s->token)) {
            refuse(res, 403, "no valid token: open the address the studio printed");
            return R::Handled;
        }
        // Bodies are bounded before any of them is read, whatever the method.
        // httplib would decode a compressed body and read a chunked one, or one
        // without a length, to any size: only a Content-Length bounds what it
        // reads, so every body must have one, and nothing else. The page sends
        // no Content-Encoding.
        const std::size_t limit = req.method == "POST" && req.path == "/api/uploads" ? UPLOADLIMIT : JSONLIMIT;
        if (req.has_header("Content-Encoding")) {
            refuse(res, 415, "send the body as it is, without a Content-Encoding");
            return R::Handled;
        }
        const bool bodied = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                            req.method == "DELETE" || req.method == "PRI";
        if (req.has_header("Transfer-Encoding") || (bodied && !req.has_header("Content-Length"))) {
            refuse(res, 411, "give the body's Content-Length");
            return R::Handled;
        }
        if (req.has_header("Content-Length")) {
            const std::string length = req.get_header_value("Content-Length");
            char* end = nullptr;
            const unsigned long long n = std::strtoull(length.c_str(), &end, 10);
            if (length.empty() || *end != '\0' || n > limit) {
                refuse(res, 413, "the body is larger than " + std::to_string(limit / 1024) + " KiB");
                return R::Handled;
            }
        }
        return R::Unhandled;
    });
    routes(server, *s);

    s->port = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (s->port <= 0) {
        std::fprintf(stderr, "vaultrine: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        return cli::EXIT_USAGE;
    }
    server.deepenqueue();

    if (::pipe2(signalpipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "vaultrine: cannot make a pipe: %s\n", std::strerror(errno));
        return cli::EXIT_WORKER;
    }
    struct sigaction sa {};
    sa.sa_handler = onsignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a closed connection is the server's business, not a reason to end
    std::atomic<bool> signalled{false};
    std::atomic<bool> listened{false};  // listen has returned (or never ran)
    // The first signal stops the renders at their next block and the server;
    // a second one stops the workers at once.
    std::thread watcher([&] {
        for (int signals = 0;;) {
            char c = 0;
            const ssize_t n = ::read(signalpipe[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == 'q') break;
            if (++signals == 1) {
                signalled = true;
                s->stopall();
                // A server not listening yet ignores stop(): wait until it is.
                while (!server.is_running() && !listened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                server.stop();
            } else {
                s->hurry = true;
            }
        }
    });

    const std::string url = "http://127.0.0.1:" + std::to_string(s->port) + "/?token=" + s->token;
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "vaultrine: studio on %s (folder %s); Ctrl-C stops it\n", url.c_str(), s->box.shown().c_str());
    if (!noopen) {
        const std::string page = launchpage(s->cache.path(), url);
        if (!page.empty()) openbrowser(page);
    }

    const bool served = signalled || server.listen_after_bind();
    listened = true;
    s->stopall();
    s->joinall();
    const char quit = 'q';
    [[maybe_unused]] const ssize_t n = ::write(signalpipe[1], &quit, 1);
    watcher.join();
    s->cache.remove();
    s.reset();
    if (signalled) {
        std::fprintf(stderr, "vaultrine: studio stopped\n");
        return cli::EXIT_INTERRUPTED;
    }
    return served ? cli::EXIT_OK : cli::EXIT_WORKER;
}

}  // namespace vaultrine::studio
