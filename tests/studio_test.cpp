// The real `vaultrine studio` server, driven through HTTP as the page and
// scripts drive it: its token, Host check, folder confinement, body limits,
// renders (concurrent, stopped) and its end on a signal.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/harness.h"

namespace vaultrine::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A studio on DIR, with its own TMPDIR to see what it leaves there.
class studio {
public:
    // `tmp`: a TMPDIR of the caller's; by default one of its own.
    // `freeze`: stop the studio (SIGSTOP) the moment its address starts to come.
    explicit studio(const fs::path& dir, const fs::path& tmp = {}, bool freeze = false) : owntmp_(tmp.empty()) {
        // mkdtemp writes the chosen letters over the six X's, so it needs a string it may change.
        // The pattern is built even when the caller gives a TMPDIR, but the directory is made only
        // for a studio that owns one.
        std::string pattern = (fs::temp_directory_path() / "vaultrine-studio-tmp.XXXXXX").string();
        tmp_ = owntmp_ ? fs::path(::mkdtemp(pattern.data())) : tmp;
        int out[2];
        // Both ends are close-on-exec, so programs started later in the tests don't inherit them.
        // A stray copy of the write end would keep the pipe open, and the read loop below would
        // not see its end if the studio died early.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        launch l;
        // Port 0 has the kernel pick a free port, so several studios can run at once. The number
        // it picked is read from the address line below.
        l.args = {"studio", "--no-open", "--port", "0", dir.string()};
        l.env = {"TMPDIR=" + tmp_.string()};
        l.outfd = out[1];
        // Standard error goes to a file beside the TMPDIR, not inside it, so that a test can
        // expect the TMPDIR to be empty once the studio has ended.
        l.err = tmp_.string() + ".err";
        pid_ = spawn(l);
        ::close(out[1]);
        std::string line;
        char c = 0;
        // This blocks until the studio prints its address, so a constructed studio has a known
        // port and token. Reading byte by byte stops exactly at the newline; if the studio dies
        // first, the read returns 0 and the check on the line fails.
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            // The line is empty only when its first byte has come, so the stop signal is sent
            // once. What the studio had already written stays in the pipe and can still be read
            // while it is stopped.
            if (freeze && line.empty()) ::kill(pid_, SIGSTOP);
            line += c;
        }
        ::close(out[0]);
        url = line;
        const std::string head = "http://127.0.0.1:";
        // rfind with position 0 tests only the start of the line: a "starts with" check.
        EXPECT_EQ(line.rfind(head, 0), 0U) << line;
        // atoi stops at the first character after the digits, so the rest of the address needs no
        // cutting off. The 7 on the next line is the length of "?token=".
        port = std::atoi(line.c_str() + head.size());
        token = line.substr(line.find("?token=") + 7);
    }
    ~studio() {
        // The guard matters: stop() and forget() leave -1 here, and kill(-1) would signal all
        // processes the user may signal. The wait comes before the directory is removed, so the
        // studio is no longer using it.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        // The overloads that take an error code don't throw on a failed removal, as a destructor
        // must not.
        std::error_code ignored;
        if (owntmp_) fs::remove_all(tmp_, ignored);
        // The error file is this class's own even when the TMPDIR is the caller's, so it is
        // removed in both cases.
        fs::remove(tmp_.string() + ".err", ignored);
    }

    // A new client for each call, so threads of a test don't share one. With `withtoken` the token
    // travels as a default header on each request; without it a test decides what to send, and
    // how.
    httplib::Client client(bool withtoken = true) const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        if (withtoken) c.set_default_headers({{"X-Vaultrine-Token", token}});
        return c;
    }
    // A wrong status is recorded as a failure but the body is still returned, so the caller can go
    // on. No answer at all gives a null value.
    json get(const std::string& path, int want = 200) const {
        auto c = client();
        auto res = c.Get(path.c_str());
        EXPECT_TRUE(res) << path;
        if (!res) return {};
        EXPECT_EQ(res->status, want) << path << ": " << res->body;
        // Parsing with exceptions off turns a body that is not JSON into a discarded value instead
        // of a throw.
        return json::parse(res->body, nullptr, false);
    }
    // The counterpart of get() for requests with a JSON body: the same reporting, and the same
    // null or discarded value when the answer is missing or is not JSON.
    json post(const std::string& path, const json& body, int want = 200) const {
        auto c = client();
        auto res = c.Post(path.c_str(), body.dump(), "application/json");
        EXPECT_TRUE(res) << path;
        if (!res) return {};
        EXPECT_EQ(res->status, want) << path << ": " << res->body;
        return json::parse(res->body, nullptr, false);
    }
    // Polls a render until it ends.
    json wait(const std::string& id) const {
        // 6000 rounds with 20 ms of sleep give a render at least 120 s; the time of the requests
        // themselves comes on top.
        for (int i = 0; i < 6000; ++i) {
            json s = get("/api/renders/" + id);
            // Whatever is not "running" counts as the end, so done, failed and stopped all return
            // here and the caller must check which one it got. An object without a state ends the
            // wait too.
            if (s.value("state", "") != "running") return s;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "render " << id << " did not end";
        return {};
    }
    // Ends it with a signal: its exit code.
    int stop(int sig) {
        ::kill(pid_, sig);
        // The status has to be collected here, since a child can be waited for only once.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Tells the destructor that there is no process left to signal or wait for.
        pid_ = -1;
        // Only an ordinary exit has a code. A studio that dies of the signal itself gives -1,
        // which is what a test using SIGKILL expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const fs::path& tmp() const { return tmp_; }
    pid_t pid() const { return pid_; }
    void forget() { pid_ = -1; }  // it has ended and been waited for

    std::string url, token;
    int port = 0;

private:
    // True when the constructor made the TMPDIR; only then does the destructor remove it.
    bool owntmp_ = true;
    pid_t pid_ = -1;
    fs::path tmp_;
};

// Sends raw bytes and returns the status line's code.
int rawstatus(int port, const std::string& request) {
    // Raw bytes are needed because an HTTP client library would add a Host header and a correct
    // length by itself. Nothing is sent after the request given, and recv has no time limit, so
    // this suits requests the server answers on these bytes alone.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    // Zeroed, and read with one byte to spare, so atoi below finds an end to the text.
    char buf[256] = {};
    const ssize_t n = ::recv(s, buf, sizeof buf - 1, 0);
    ::close(s);
    // "HTTP/1.1 " is 9 characters and the code 3 more, so fewer than 12 bytes hold no whole
    // status. A single read is taken to bring them.
    if (n < 12) return -1;
    return std::atoi(buf + 9);
}

// Sends a head, and the body only when no answer came on the head alone
// within 2 s (a body sent to a server that has answered may meet a reset
// that loses the answer); returns the answer's status and body, -1 when the
// connection died without one.
std::pair<int, std::string> rawanswer(int port, const std::string& head, const std::string& body) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Ten seconds for each send and each receive, so a server that does not answer fails the test
    // and does not hang it.
    const timeval limit{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return {-1, ""};
    }
    const auto sendall = [s](const std::string& bytes) {
        // send may take only part of a large body, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed connection into an error return where SIGPIPE would end the
        // test program; the loop then stops, and an answer may still be read.
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    };
    sendall(head);
    pollfd p{s, POLLIN, 0};
    // poll returns 0 only when the 2 s pass with nothing to read. An answer, a close or an error
    // all skip the body.
    if (::poll(&p, 1, 2000) == 0) sendall(body);
    std::string answer;
    char buf[4096];
    std::size_t want = std::string::npos;  // the answer's whole length, once its head is in
    // The loop ends when the promised length is in, when the peer closes, or when the receive
    // limit runs out. Stopping at the length matters on a connection the server keeps open, where
    // waiting for its close would cost the full limit.
    for (ssize_t n; answer.size() < want && (n = ::recv(s, buf, sizeof buf, 0)) > 0;) {
        answer.append(buf, static_cast<std::size_t>(n));
        // The search starts over on the whole answer after each read, because the header or the
        // blank line may be split between two reads.
        const std::size_t end = answer.find("\r\n\r\n");
        const std::size_t length = answer.find("Content-Length: ");
        if (end != std::string::npos && length != std::string::npos && length < end) {
            // 4 is the blank line's length and 16 that of "Content-Length: ". With the blank line
            // at offset 100 and a length of 25, want is 129. The test that the header lies before
            // the blank line keeps a body that contains the same words from being taken for it.
            want = end + 4 + std::strtoull(answer.c_str() + length + 16, nullptr, 10);
        }
    }
    ::close(s);
    if (answer.size() < 12) return {-1, ""};
    const std::size_t start = answer.find("\r\n\r\n");
    // The first answer's body only: a server keeping the connection may
    // answer what followed (the empty line after "GARBAGE") in the same read.
    const std::size_t length = want == std::string::npos ? std::string::npos : want - (start + 4);
    // Without a known length the body is all that came after the head; without a blank line it is
    // empty.
    return {std::atoi(answer.c_str() + 9), start == std::string::npos ? "" : answer.substr(start + 4, length)};
}

// Compresses in memory, in one call, for the tests that send bodies with a Content-Encoding.
std::string gzipped(const std::string& text) {
    z_stream z{};
    // The 31 is the largest window, 15, plus 16, which asks zlib for a gzip header and trailer
    // instead of its own. The zeroed stream above selects zlib's default allocators.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst case, so the single deflate call with Z_FINISH below has room
    // enough to reach the end of the stream.
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The buffer was made for the worst case; this cuts it to the bytes really written.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The most memory a process has held, in MiB.
long peakmib(pid_t pid) {
    // VmHWM is the kernel's high-water mark of resident memory, so memory that was used and freed
    // still counts. It is given in kB: "VmHWM: 51200 kB" gives 50. The atol skips the spaces after
    // the 6 characters of the name.
    const std::string status = slurptext("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6) / 1024;
}

// A network of 300 close taps with feedback runs on the reference kernel:
// seconds for half a minute of input, time enough to stop it.
json slownetwork() {
    json taps = json::array();
    // The taps lie at 1 ms, 2 ms and so on to 300 ms, each with a gain of 0.002.
    for (int i = 1; i <= 300; ++i) taps.push_back(std::to_string(i) + "ms:0.002");
    return {{"taps", taps}, {"feedback", 10}};
}

// One studio and two folders serve all the tests of this suite, since starting a server for each
// would be slow. They share what lies in the folders, so a test must remove the files it makes:
// others compare the folder's list and the outside folder's contents exactly.
class studioserver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Made here and not as static objects, so that nothing touches the disk or starts a
        // process until a test of the suite runs.
        folder = new workdir;
        outside = new workdir;
        // 44100 frames in two channels; tests below rely on that count and on the stereo layout.
        writewav(*folder / "in.wav", 44100, 2);
        writewav(*outside / "secret.wav", 22050, 2);
        fs::create_directory(*folder / "sub");
        writewav(*folder / "sub" / "deep.wav", 11025, 1);
        // A relative target is resolved from the link's own directory, so this one stays in the
        // folder and may be read. The links that follow all lead out: by an absolute path, by a
        // relative one, by a directory, and by way of /proc.
        fs::create_symlink("in.wav", *folder / "inside-link.wav");
        fs::create_symlink(*outside / "secret.wav", *folder / "absolute-link.wav");
        fs::create_symlink(fs::relative(*outside / "secret.wav", folder->dir), *folder / "relative-link.wav");
        fs::create_symlink(outside->dir, *folder / "outdir");
        // The root entry under /proc/self is a link the kernel resolves itself, for the process
        // that follows it. A check that only compares the text of paths would not see where it
        // leads.
        fs::create_symlink("/proc/self/root/etc", *folder / "magic");
        server = new studio(folder->dir);
    }
    static void TearDownTestSuite() {
        // The server goes first, so the studio has ended before its folder is removed.
        delete server;
        delete outside;
        delete folder;
    }
    static workdir* folder;
    static workdir* outside;
    static studio* server;
};
// Static members need a definition outside the class; they are null until the suite is set up.
workdir* studioserver::folder = nullptr;
workdir* studioserver::outside = nullptr;
studio* studioserver::server = nullptr;

TEST_F(studioserver, RefusesRequestsWithoutTheToken) {
    const std::string& t = server->token;
    // One character is changed and the length kept, so only a comparison of the contents can tell
    // it from the true token. The rows below also try the token cut to 63 characters and the token
    // with one character more.
    std::string wrong = t;
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    // The token may come in the query or in the header, and each way is tried with good and bad
    // values. An unknown path without the token gives 403 and not 404, so an outsider doesn't
    // learn which paths exist.
    const struct {
        std::string path;
        std::string header;  // X-Vaultrine-Token
        int status;
    } cases[] = {
        {"/", "", 403},
        {"/?token=" + t, "", 200},
        {"/?token=" + wrong, "", 403},
        {"/?token=" + t.substr(0, 63), "", 403},
        {"/?token=" + t + "0", "", 403},
        {"/app.js", "", 403},
        {"/app.js?token=" + t, "", 200},
        {"/api/files", "", 403},
        {"/api/files", t, 200},
        {"/api/files", wrong, 403},
        {"/api/files", "", 403},
        {"/api/files?token=" + t, "", 200},
        {"/api/nothing-here", "", 403},
        {"/api/audio?input=in.wav", "", 403},
    };
    for (const auto& c : cases) {
        // This client has no default token, so the row alone decides what the server sees.
        auto cl = server->client(false);
        httplib::Headers h;
        if (!c.header.empty()) h.emplace("X-Vaultrine-Token", c.header);
        auto res = cl.Get(c.path.c_str(), h);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path << " with header '" << c.header << "'";
        // Without this header a browser does not let a page from another origin read the answer.
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.path;
    }
    // A preflight gets no CORS answer either.
    auto cl = server->client(false);
    // A browser sends such an OPTIONS request before a cross-origin POST that is not a simple one,
    // and gives up the POST if the answer does not allow it.
    auto res = cl.Options("/api/files", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(res);
    EXPECT_NE(res->status, 200);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}

TEST_F(studioserver, RefusesForeignHostHeaders) {
    const std::string p = std::to_string(server->port);
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {"127.0.0.1:" + p, 200},    {"localhost:" + p, 200},         {"evil.example:" + p, 403},
        {"evil.example", 403},      {"127.0.0.1", 403},              {"127.0.0.1:1", 403},
        {"localhost", 403},         {"127.0.0.1:" + p + ".evil", 403}, {"[::1]:" + p, 403},
    };
    for (const auto& c : cases) {
        auto cl = server->client();
        // A Host given here takes the place of the one httplib would write itself.
        auto res = cl.Get("/api/files", {{"Host", c.host}});
        ASSERT_TRUE(res) << c.host;
        EXPECT_EQ(res->status, c.status) << c.host;
    }
    // HTTP/1.0 permits a request without a Host header. The query holds the right token, so the
    // missing header alone must lead to the refusal.
    EXPECT_EQ(rawstatus(server->port, "GET /api/files?token=" + server->token + " HTTP/1.0\r\n\r\n"), 403)
        << "no Host header at all";
}

TEST_F(studioserver, ReachesNothingOutsideItsFolder) {
    const std::string secret = (*outside / "secret.wav").string();
    // Four outcomes are told apart: 200 for a file inside, 403 for a path that leads out or is no
    // file, 404 for a plain name that isn't there, 400 for no name. "sub/../in.wav" is refused
    // although it would end inside: a path with ".." is not worked out first.
    const struct {
        std::string name;
        int status;
    } reads[] = {
        {"in.wav", 200},
        {"./in.wav", 200},
        {"sub/deep.wav", 200},
        {"inside-link.wav", 200},
        {"../" + outside->dir.filename().string() + "/secret.wav", 403},
        {"sub/../../" + outside->dir.filename().string() + "/secret.wav", 403},
        {"sub/../in.wav", 403},
        {secret, 403},
        {"/etc/passwd", 403},
        {"absolute-link.wav", 403},
        {"relative-link.wav", 403},
        {"outdir/secret.wav", 403},
        {"magic/passwd", 403},
        {"sub", 403},
        {"missing.wav", 404},
        {"", 400},
    };
    for (const auto& c : reads) {
        // The three calls that read a sound are each tried with all the names, so they can't
        // differ in what they let through.
        for (const std::string api : {"/api/info", "/api/shape", "/api/audio"}) {
            auto cl = server->client();
            // The Params form encodes the name for the query, so slashes and dots reach the server
            // as they are written above.
            auto res = cl.Get(api, httplib::Params{{"input", c.name}}, httplib::Headers{});
            ASSERT_TRUE(res) << c.name;
            EXPECT_EQ(res->status, c.status) << api << " " << c.name << ": " << res->body;
        }
    }
    json files = server->get("/api/files");
    std::vector<std::string> names;
    for (const auto& f : files["files"]) names.push_back(f["name"]);
    // The list shows the link that stays inside and omits those that lead out. The comparison also
    // fixes the order, by name.
    EXPECT_EQ(names, (std::vector<std::string>{"in.wav", "inside-link.wav", "sub/deep.wav"}));

    // Writes: renders saved, presets saved, a preset read, all confined.
    const json net = {{"taps", {"50ms:0.5"}}};
    // The link's target doesn't exist yet, so a save that followed it would create a file in the
    // outside folder. The directory check at the end of the test would show it.
    fs::create_symlink(*outside / "p.json", *folder / "link.json");
    // Each row goes to both ways of writing, a render's save and a preset's save. "overwrite" is
    // set in all of them, so a refusal can't be the 409 for a file that exists.
    const struct {
        std::string audio, preset;
        int status;
    } writes[] = {
        {"../escaped.wav", "../escaped.json", 403},
        {secret, (*outside / "p.json").string(), 403},
        {"outdir/escaped.wav", "outdir/p.json", 403},
        {"absolute-link.wav", "link.json", 403},  // a link is never written through
        {"sub", "sub/../../p.json", 403},
        {"sub/.hidden.wav", ".p.json", 400},
    };
    for (const auto& c : writes) {
        server->post("/api/renders", {{"input", "in.wav"}, {"network", net}, {"save", c.audio}, {"overwrite", true}},
                     c.status);
        server->post("/api/presets/save", {{"name", c.preset}, {"network", net}, {"overwrite", true}}, c.status);
    }
    // The folder is shared with the other tests, so the link goes as soon as the writes are done.
    fs::remove(*folder / "link.json");
    // No such file exists outside, and the answer is still 403 and not 404: confinement is checked
    // before existence, so the answer doesn't tell what lies outside.
    server->get("/api/presets/load?name=../" + outside->dir.filename().string() + "/p.json", 403);
    server->post("/api/impulse", {{"preset", "/etc/passwd.json"}}, 403);
    server->post("/api/impulse", {{"preset", "../x/passwd.json"}}, 403);
    EXPECT_EQ(slurptext(secret).size(), fs::file_size(secret));
    std::vector<std::string> left;
    // The outside folder must hold its one file and no more. This also relies on the other tests
    // of the suite removing what they put there.
    for (const auto& e : fs::directory_iterator(outside->dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"secret.wav"});
    // Even with "overwrite" the link was not replaced by a file.
    EXPECT_TRUE(fs::is_symlink(*folder / "absolute-link.wav"));
}

// Lists made at once each read the folder from its start.
TEST_F(studioserver, ListsTheFolderAlikeForRequestsAtOnce) {
    // A single request gives the reference; the requests made at once below must all equal it.
    const json want = server->get("/api/files")["files"];
    ASSERT_EQ(want.size(), 3U);
    // Eight threads count their mismatches here, 320 requests in all, and the one check comes
    // after they are joined.
    std::atomic<int> differing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            auto cl = server->client();
            for (int i = 0; i < 40; ++i) {
                auto res = cl.Get("/api/files");
                if (!res || res->status != 200 || json::parse(res->body)["files"] != want) ++differing;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(differing, 0);
}

TEST_F(studioserver, BoundsRequestBodies) {
    const std::string t = server->token;
    // 65537 bytes, one over the bound; the body that fits, further down, is exactly 65536.
    const std::string big(64 * 1024 + 1, ' ');
    auto cl = server->client();
    auto res = cl.Post("/api/impulse", big, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    // Refused on the header alone, before any of the body is sent.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port) + "\r\n";
    // rawstatus sends just this head, so an answer can come only if the server decides before it
    // waits for 600,000,000 bytes. An upload has a bound as well, larger than that of the JSON
    // calls.
    EXPECT_EQ(rawstatus(server->port, "POST /api/uploads?name=x.wav&token=" + t + " HTTP/1.1\r\n" + host +
                                          "Content-Length: 600000000\r\n\r\n"),
              413);
    EXPECT_EQ(rawstatus(server->port, "POST /api/renders?token=" + t + " HTTP/1.1\r\n" + host +
                                          "Transfer-Encoding: chunked\r\n\r\n"),
              411);
    // This length is too large for 64 bits. It must count as too long, and not wrap around to some
    // small number that passes.
    EXPECT_EQ(rawstatus(server->port, "POST /api/renders?token=" + t + " HTTP/1.1\r\n" + host +
                                          "Content-Length: 99999999999999999999999\r\n\r\n"),
              413);
    // A GET needs no body, but one that announces a huge body is held to a bound too.
    EXPECT_EQ(rawstatus(server->port, "GET /api/files?token=" + t + " HTTP/1.1\r\n" + host +
                                          "Content-Length: 300000000\r\n\r\n"),
              413);
    EXPECT_EQ(rawstatus(server->port, "POST /api/uploads?name=x.wav&token=" + t + " HTTP/1.1\r\n" + host +
                                          "Transfer-Encoding: chunked\r\n\r\n"),
              411);
    // A body just inside the bound is read (and refused as JSON).
    const std::string fits(64 * 1024, ' ');
    res = cl.Post("/api/impulse", fits, "application/json");
    ASSERT_TRUE(res);
    // 400 and not 413 shows that the body got past the size check and was read as JSON, which
    // 65536 spaces are not.
    EXPECT_EQ(res->status, 400);
    // A small upload goes through; one that is no audio is refused.
    res = cl.Post("/api/uploads?name=drop.wav", slurptext(*folder / "in.wav"), "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    // The upload is opened as sound right away: the answer counts the 44100 frames of the file
    // that was sent.
    EXPECT_EQ(json::parse(res->body)["frames"], 44100);
    res = cl.Post("/api/uploads?name=junk.wav", std::string(1000, 'x'), "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 415);
}

// Bodies nested deep, each within the byte bound: 32,000 levels overflowed
// the stack of the request's thread and took the studio down (SIGSEGV).
TEST_F(studioserver, RefusesBodiesNestedDeeperThanAPresetNeeds) {
    // A studio of its own, so that if a body brought it down, the shared one would still serve the
    // other tests.
    studio own(folder->dir);
    // For example, nested("[", "]", 2) gives "[[]]".
    const auto nested = [](const std::string& open, const std::string& close, std::size_t depth) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i) s += open;
        for (std::size_t i = 0; i < depth; ++i) s += close;
        return s;
    };
    // The limit counts all levels, from the outermost object on. The last row has the body, the
    // network and 63 arrays: 2 + 63 = 65, one too many. The body accepted after the loop has the
    // body, the network, the taps array and 61 more: 2 + 1 + 61 = 64.
    const struct {
        const char* path;
        std::string body;
    } rows[] = {
        {"/api/impulse", "{\"network\": {\"taps\": [" + nested("[", "]", 32000) + "]}}"},
        {"/api/renders", "{\"input\": \"in.wav\", \"network\": {\"x\": " + nested("{\"a\":", "}", 10000) + "}}"},
        {"/api/presets/save", "{\"name\": \"deep.json\", \"network\": {\"taps\": [" + nested("[", "]", 32000) + "]}}"},
        {"/api/impulse", nested("[", "]", 32000)},
        {"/api/impulse", "{\"network\": {\"taps\": " + nested("[", "]", 63) + "}}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + row.body.substr(0, 60));
        // Makes sure that the size bound is not what refuses the row: 32000 levels of brackets are
        // 64000 bytes, under the 65536 allowed.
        ASSERT_LE(row.body.size(), 64U * 1024);
        auto c = own.client();
        auto res = c.Post(row.path, row.body, "application/json");
        ASSERT_TRUE(res) << "the studio is gone";
        EXPECT_EQ(res->status, 400) << res->body;
        const json j = json::parse(res->body, nullptr, false);
        EXPECT_NE(j.value("error", "").find("nest deeper than 64 levels"), std::string::npos) << res->body;
    }
    // 64 levels in all are read, and refused for what they hold.
    const json fits = own.post("/api/impulse", json::parse("{\"network\": {\"taps\": [" + nested("[", "]", 61) + "]}}"), 400);
    // The message is about what the taps hold, so the parser got through all 64 levels and the
    // refusal came from the next step.
    EXPECT_NE(fits.value("error", "").find("holds tap texts"), std::string::npos) << fits;
    EXPECT_FALSE(fs::exists(*folder / "deep.json"));
    // A last plain request shows that the studio still runs; get() fails the test if it doesn't.
    own.get("/api/session");
}

// The 64 KiB bound holds for the body as decoded, whatever the encoding:
// httplib inflated a compressed body and read a chunked one (even beside a
// Content-Length) or one without a length to any size. A 58 KB gzip body
// held 60 MB; one 300,000 levels deep crashed the studio.
TEST_F(studioserver, BoundsBodiesWhateverTheirEncoding) {
    // A fresh process, because the peak memory measured at the end covers a process's whole life
    // and would include what other tests had used.
    studio own(folder->dir);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(own.port) + "\r\n";
    // The token is added with "&" when the path already has a query, and with "?" when it has
    // none. The blank line that ends the head is added here, so rows give whole header lines only.
    const auto head = [&](const std::string& path, const std::string& headers) {
        return "POST " + path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + own.token +
               " HTTP/1.1\r\n" + host + headers + "\r\n";
    };
    // Each piece goes out as its size in hexadecimal, a line end, the bytes and a line end, so a
    // full piece of 16384 bytes starts with "4000". A piece of size 0 ends the body.
    const auto chunked = [](const std::string& text) {
        std::string out;
        for (std::size_t at = 0; at < text.size(); at += 16384) {
            const std::string piece = text.substr(at, 16384);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            out += size + piece + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    // 600,000 brackets, far over the bound as text, but small once compressed.
    const std::string deep = "{\"network\": {\"taps\": [" + std::string(300000, '[') + std::string(300000, ']') + "]}}";
    // 60 << 20 is 62,914,560 spaces inside otherwise valid JSON. A run of one character compresses
    // so well that the result stays under 64 KiB, as asserted below, so its Content-Length alone
    // would not get it refused.
    const std::string wide = "{\"input\": \"in.wav\", \"network\": {\"description\": \"" +
                             std::string(60 << 20, ' ') + "\"}}";
    const std::string gzdeep = gzipped(deep), gzwide = gzipped(wide);
    ASSERT_LT(gzwide.size(), 64U * 1024);
    const auto length = [](const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; };
    // Two refusals are told apart: 415 for a body with a Content-Encoding, even "identity", and
    // 411 for one that is chunked or has no length. A Content-Length beside the chunked encoding
    // doesn't help.
    const struct {
        const char* what;
        std::string head, body;
        int status;
    } rows[] = {
        {"gzip, deep", head("/api/impulse", "Content-Encoding: gzip\r\n" + length(gzdeep)), gzdeep, 415},
        {"gzip, 60 MB", head("/api/renders", "Content-Encoding: gzip\r\n" + length(gzwide)), gzwide, 415},
        {"gzip, 60 MB again", head("/api/renders", "Content-Encoding: gzip\r\n" + length(gzwide)), gzwide, 415},
        {"gzip, 60 MB, a third", head("/api/presets/save", "Content-Encoding: gzip\r\n" + length(gzwide)), gzwide, 415},
        {"brotli", head("/api/impulse", "Content-Encoding: br\r\n" + length("\x0b\x01\x80{}\x03")), "\x0b\x01\x80{}\x03", 415},
        {"deflate upload", head("/api/uploads?name=z.wav", "Content-Encoding: deflate\r\n" + length(gzdeep)), gzdeep, 415},
        {"identity", head("/api/impulse", "Content-Encoding: identity\r\nContent-Length: 2\r\n"), "{}", 415},
        {"chunked beside a false length, deep", head("/api/impulse", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n"),
         chunked(deep), 411},
        {"chunked beside a length, upload", head("/api/uploads?name=c.wav", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n"),
         chunked(deep), 411},
        {"no length, to the end of the stream", head("/api/impulse", ""), deep, 411},
        {"no length, stop", head("/api/renders/r1/stop", ""), "", 411},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A client library would not send such contradicting headers, hence the raw connection.
        // The head goes first, so the server can refuse before a large body is on its way.
        const auto [status, body] = rawanswer(own.port, row.head, row.body);
        ASSERT_NE(status, -1) << "the studio is gone";
        EXPECT_EQ(status, row.status) << body;
        EXPECT_TRUE(json::parse(body, nullptr, false).contains("error")) << body;
    }
    // The peak is read and not the current use, so a body that was decoded and then freed would
    // still show.
    EXPECT_LT(peakmib(own.pid()), 100);  // 60 MB bodies were decoded, then kept by their renders
    own.get("/api/session");
    // A refused render must not appear in the list, not even as a failed one.
    EXPECT_TRUE(own.get("/api/renders")["renders"].empty());
    EXPECT_FALSE(fs::exists(*folder / "z.wav"));
    EXPECT_FALSE(fs::exists(*folder / "c.wav"));
}

// Renders at once, each with its own network; each the command's bytes.
TEST_F(studioserver, RunsConcurrentRendersThatMatchTheCommand) {
    // The two lists go together by position: nets[i] is the command line for the network that
    // bodies[i] gives as JSON. A row added to one needs its counterpart at the same place in the
    // other.
    const std::vector<std::vector<std::string>> nets = {
        {"--tap", "120ms:0.5"},
        {"--tap", "1/8:0.4:x", "--bpm", "100", "--feedback", "40", "--damp", "0.3"},
        {"--tap", "30ms:0.6,45ms:-0.3", "--dry", "80", "--cross", "20"},
        {"--preset", "canyon"},
        {"--preset", "slapback", "--mono"},
        {"--tap", "200ms:0.7", "--no-ringout", "--no-dither"},
    };
    // Dither is not part of the network: it stands beside it in the body, while "ringout" and
    // "channels" stand inside.
    const std::vector<json> bodies = {
        {{"network", {{"taps", {"120ms:0.5"}}}}},
        {{"network", {{"taps", {"1/8:0.4:x"}}, {"bpm", 100}, {"feedback", 40}, {"damp", 0.3}}}},
        {{"network", {{"taps", {"30ms:0.6,45ms:-0.3"}}, {"dry", 80}, {"cross", 20}}}},
        {{"preset", "canyon"}},
        {{"preset", "slapback"}, {"network", {{"channels", 1}}}},
        {{"network", {{"taps", {"200ms:0.7"}}, {"ringout", false}}}, {"dither", false}},
    };
    std::vector<std::string> ids;
    // Taken by value, so that "input" is added to a copy; bodies[2] is used again further down
    // without it.
    for (json body : bodies) {
        body["input"] = "in.wav";
        // All are posted before the first is waited for, so they run side by side. The 202 says
        // that a render was taken on, and its id is what the later calls ask with.
        ids.push_back(server->post("/api/renders", body, 202)["id"]);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const json s = server->wait(ids[i]);
        ASSERT_EQ(s["state"], "done") << s.dump();
        auto cl = server->client();
        auto res = cl.Get(("/api/audio?render=" + ids[i]).c_str());
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        std::vector<std::string> args = nets[i];
        // The command writes into the outside folder, so its files don't show in the studio's
        // list.
        const fs::path mine = *outside / ("command-" + std::to_string(i) + ".wav");
        args.push_back((*folder / "in.wav").string());
        args.push_back(mine.string());
        ASSERT_EQ(runcli(args).rc, 0);
        // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both sound files in
        // full on a mismatch.
        EXPECT_TRUE(res->body == slurptext(mine)) << "render " << i << " differs from the command's output";
        // The samples are interleaved, so they are divided by the channel count to give frames: 1
        // for the fifth row, which is mono, and 2 for the others.
        EXPECT_EQ(s["result"]["frames"].get<std::int64_t>(), static_cast<std::int64_t>(readaudio(mine).samples.size()) /
                                                                   (i == 4 ? 1 : 2));
        fs::remove(mine);
    }
    // Saved into the folder in another format: the command's bytes again.
    const json saved = server->post("/api/save", {{"render", ids[1]}, {"name", "sub/saved.flac"}}, 202);
    // A save is followed like a render: it has an id and a state of its own.
    ASSERT_EQ(server->wait(saved["id"])["state"], "done");
    std::vector<std::string> args = nets[1];
    args.push_back((*folder / "in.wav").string());
    args.push_back((*outside / "command.flac").string());
    ASSERT_EQ(runcli(args).rc, 0);
    EXPECT_EQ(slurptext(*folder / "sub" / "saved.flac"), slurptext(*outside / "command.flac"));
    fs::remove(*outside / "command.flac");
    // An AIFF the worker reads in place, into an AIFF it writes: both by descriptor.
    writeaudio(*folder / "in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 44100, widened(testsignal(44100, 2)));
    // Here the render itself is asked to save into the folder, in contrast to the FLAC above,
    // which was saved from a finished render.
    const json aiff = server->post("/api/renders", {{"input", "in.aiff"}, {"network", bodies[2]["network"]},
                                                    {"save", "sub/echo.aiff"}}, 202);
    ASSERT_EQ(server->wait(aiff["id"])["state"], "done");
    args = nets[2];
    args.push_back((*folder / "in.aiff").string());
    args.push_back((*outside / "command.aiff").string());
    ASSERT_EQ(runcli(args).rc, 0);
    EXPECT_EQ(slurptext(*folder / "sub" / "echo.aiff"), slurptext(*outside / "command.aiff"));
    fs::remove(*outside / "command.aiff");
    fs::remove(*folder / "sub" / "echo.aiff");
    fs::remove(*folder / "in.aiff");
    // Not over an existing file unless asked.
    server->post("/api/save", {{"render", ids[1]}, {"name", "sub/saved.flac"}}, 409);
    const json again = server->post("/api/save", {{"render", ids[0]}, {"name", "sub/saved.flac"}, {"overwrite", true}}, 202);
    EXPECT_EQ(server->wait(again["id"])["state"], "done");
    // The lists of the other tests count on the folder being as it was.
    fs::remove(*folder / "sub" / "saved.flac");
}

// The page builds its network, its command line and its inputs' ranges from
// the session's knob list: it must hold every key a preset takes, and each
// option as the command takes it.
// The status counts the output's wraps beside its clipping: the command's
// count, told in its warning; none where the sums cannot wrap. A mono
// input is echoed as dual mono here too, by the "monotostereo" key as the
// worker's own layout.
TEST_F(studioserver, StatusCountsWrapsBesideClipping) {
    // Half a second of mono at 44100 Hz. At 441 Hz a period takes 100 samples, so the full
    // amplitude is reached many times.
    std::vector<int> sine(22050);
    for (std::size_t i = 0; i < sine.size(); ++i) {
        // The value is rounded as a 16-bit sample and then moved to the upper half of a 32-bit
        // one: 30000 * 65536 = 1,966,080,000, just inside the range. Writing the file as 16 bits
        // then gives back exactly 30000.
        sine[i] = static_cast<int>(std::lround(30000.0 * std::sin(2 * M_PI * 441.0 * i / 44100.0))) * 65536;
    }
    writeaudio(*folder / "loud.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, sine);
    // The sine peaks at 30000. A tap of 1.5 makes that 45000, beyond the 16-bit limit of 32767; a
    // tap of 0.5 makes it 15000. The last two rows differ only in "monotostereo", so the layout
    // alone decides between saturating and wrapping.
    const struct {
        const char* name;
        json network;
        std::vector<std::string> args;
        bool wraps;
    } rows[] = {
        {"wrapping taps", {{"taps", {"10ms:1.5"}}, {"dry", 0}}, {"--tap", "10ms:1.5", "--dry", "0"}, true},
        {"taps in range", {{"taps", {"10ms:0.5"}}}, {"--tap", "10ms:0.5"}, false},
        {"dual mono saturates", {{"taps", {"10ms:1.5"}}, {"dry", 0}, {"feedback", 10}, {"channels", 2}},
         {"--tap", "10ms:1.5", "--dry", "0", "--feedback", "10", "--stereo"}, false},
        {"the worker's mono-to-stereo wraps",
         {{"taps", {"10ms:1.5"}}, {"dry", 0}, {"feedback", 10}, {"channels", 2}, {"monotostereo", true}},
         {"--tap", "10ms:1.5", "--dry", "0", "--feedback", "10", "--stereo", "--mono-to-stereo"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json s = server->wait(server->post("/api/renders", {{"input", "loud.wav"}, {"network", row.network}}, 202)["id"]);
        ASSERT_EQ(s["state"], "done") << s.dump();
        // The count must be there even when it is 0, so a reader of the status need not guess what
        // its absence means.
        ASSERT_TRUE(s["result"].contains("outputwrapped")) << s.dump();
        const auto wrapped = s["result"]["outputwrapped"].get<std::uint64_t>();
        std::vector<std::string> args = row.args;
        args.push_back((*folder / "loud.wav").string());
        args.push_back((*outside / "wraps.wav").string());
        const outcome o = runcli(args);
        ASSERT_EQ(o.rc, 0) << o.err;
        if (row.wraps) {
            EXPECT_GT(wrapped, 0U);
            // The status's number is looked for word for word in the command's warning, so the two
            // counts must agree exactly, not merely both be above zero.
            EXPECT_NE(o.err.find("warning: " + std::to_string(wrapped) + " samples wrapped around"), std::string::npos)
                << wrapped << " in the status; the command says " << o.err;
        } else {
            EXPECT_EQ(wrapped, 0U);
        }
        fs::remove(*outside / "wraps.wav");
    }
}

TEST_F(studioserver, SessionListsTheKnobsAsTheCommandTakesThem) {
    const json knobs = server->get("/api/session")["knobs"];
    ASSERT_TRUE(knobs.is_array());
    // The unknown key "wobble" is sent on purpose: the refusal lists the keys a preset takes, and
    // that list is what the knobs are checked against.
    const json unknown = server->post("/api/impulse", {{"network", {{"taps", {"10ms"}}, {"wobble", 1}}}}, 400);
    // The two keys that are not knobs come first, then the knobs in the session's order. A knob
    // that is missing, added or moved changes the text and fails the search below.
    std::string keys = "description, taps";
    for (const json& k : knobs) keys += ", " + k["key"].get<std::string>();
    EXPECT_NE(unknown["error"].get<std::string>().find("(a preset takes " + keys + ")"), std::string::npos)
        << unknown.dump();
    // One row for each kind of knob: a whole number, a fraction, an on/off flag with two switches,
    // a number chosen by switches, and a number that may not be zero. A null default marks a knob
    // with no fixed one.
    const struct {
        const char* key;
        json want;
    } rows[] = {
        {"dry", {{"key", "dry"}, {"flag", false}, {"option", "--dry"}, {"lo", -1000}, {"hi", 1000}, {"whole", true},
                 {"nonzero", false}, {"default", 100}}},
        {"damp", {{"key", "damp"}, {"flag", false}, {"option", "--damp"}, {"lo", 0}, {"hi", 1}, {"whole", false},
                  {"nonzero", false}, {"default", 0}}},
        {"ringout", {{"key", "ringout"}, {"flag", true}, {"default", true},
                     {"switches", {{{"option", "--no-ringout"}, {"value", false}}, {{"option", "--ringout"}, {"value", true}}}}}},
        {"channels", {{"key", "channels"}, {"flag", false}, {"lo", 1}, {"hi", 2}, {"whole", true}, {"nonzero", false},
                      {"default", nullptr},
                      {"switches", {{{"option", "--mono"}, {"value", 1}}, {{"option", "--stereo"}, {"value", 2}}}}}},
        {"dcdiv", {{"key", "dcdiv"}, {"flag", false}, {"option", "--dcdiv"}, {"lo", -1000000000}, {"hi", 1000000000},
                   {"whole", false}, {"nonzero", true}, {"default", nullptr}}},
    };
    for (const auto& row : rows) {
        const auto it = std::find_if(knobs.begin(), knobs.end(), [&](const json& k) { return k["key"] == row.key; });
        ASSERT_NE(it, knobs.end()) << row.key;
        // The whole object is compared, so a field too many fails as well as a wrong or missing
        // one.
        EXPECT_EQ(*it, row.want) << it->dump();
    }
}

TEST_F(studioserver, ImpulseMarksTheTapsAndNetworksAreTheCommands) {
    const json ir = server->post(
        "/api/impulse", {{"network", {{"taps", {"1/4:0.5,250ms:0.4:x"}}, {"bpm", 120}}}, {"rate", 48000}, {"columns", 500}});
    EXPECT_EQ(ir["rate"], 48000);
    EXPECT_EQ(ir["channels"], 2);
    EXPECT_EQ(ir["columns"], 500);
    ASSERT_EQ(ir["taps"].size(), 2U);
    // At 120 beats a minute a beat lasts 60 / 120 = 0.5 s, and 1/4 is one beat.
    EXPECT_DOUBLE_EQ(ir["taps"][0]["time"].get<double>(), 0.5);  // a quarter at 120 bpm
    EXPECT_EQ(ir["taps"][0]["lands"], 0);
    EXPECT_DOUBLE_EQ(ir["taps"][1]["time"].get<double>(), 0.25);
    EXPECT_EQ(ir["taps"][1]["lands"], 0);  // the right side crosses onto the left
    // The command's own messages for what it refuses.
    const json bad = server->post("/api/impulse", {{"network", {{"taps", {"1/8:0.5"}}}}}, 400);
    // 1/8 is a note length, and the network has no bpm to turn it into seconds.
    EXPECT_NE(bad["error"].get<std::string>().find("needs a tempo"), std::string::npos) << bad.dump();
    server->post("/api/impulse", {{"network", {{"taps", {"10ms"}}, {"wobble", 1}}}}, 400);
    server->post("/api/impulse", {{"network", {{"damp", 3}}}}, 400);
    server->post("/api/impulse", {{"preset", "nosuch"}}, 400);

    // Preset files in the command's format, read back as the command reads them.
    const json net = {{"taps", {"110ms:0.45", "1/8.:0.3:x"}}, {"bpm", 90}, {"feedback", 20}};
    // No "overwrite" here, so the name must be free; the same save is refused with 409 below, once
    // the file exists.
    server->post("/api/presets/save", {{"name", "mine.json"}, {"network", net}, {"description", "test"}});
    const json loaded = server->get("/api/presets/load?name=mine.json");
    // The network comes back equal to what was sent, with the tap texts as they were written. The
    // description is handed back beside it, not inside.
    EXPECT_EQ(loaded["network"], net);
    EXPECT_EQ(loaded["description"], "test");
    server->post("/api/presets/save", {{"name", "mine.json"}, {"network", net}}, 409);
    // "fast" is no tap. The network is checked before anything is written, so no bad.json may be
    // left behind.
    server->post("/api/presets/save", {{"name", "bad.json"}, {"network", {{"taps", {"fast"}}}}}, 400);
    EXPECT_FALSE(fs::exists(*folder / "bad.json"));
    // The command itself is run on the saved file, since a file that only the studio can read back
    // would not be a preset.
    ASSERT_EQ(runcli({"--impulse", "--preset", (*folder / "mine.json").string(), (*outside / "ir.wav").string()}).rc, 0);
    fs::remove(*outside / "ir.wav");
    fs::remove(*folder / "mine.json");
}

// The files a studio keeps in its cache's uploads.
std::vector<std::string> uploadsof(const studio& server) {
    std::vector<std::string> files;
    // The cache has a name of its own under the TMPDIR, so the search goes through all levels and
    // picks files by the name of the directory they lie in.
    for (const auto& e : fs::recursive_directory_iterator(server.tmp())) {
        if (e.is_regular_file() && e.path().parent_path().filename() == "uploads") files.push_back(e.path());
    }
    return files;
}

// A tap of 3000 s took 12.8 s, 3.66 GB of memory and 1.15 GB of TMPDIR.
TEST_F(studioserver, BoundsTheImpulseResponse) {
    // The bound is one of samples: 60 s * 48000 * 2 channels = 5,760,000. At 768000 Hz in stereo
    // that leaves 5,760,000 / 1,536,000 = 3.75 s, the figure in two of the messages. At the
    // ordinary rates the 60 s hold.
    const struct {
        json body;
        int status;
        std::string error;  // part of it
    } rows[] = {
        {{{"network", {{"taps", {"3000s"}}}}}, 400,
         "the impulse response is drawn up to 60 s: this network's taps reach 3000 s"},
        {{{"network", {{"taps", {"61s:0.5"}}}}, {"channels", 1}}, 400, "drawn up to 60 s: this network's taps reach 61 s"},
        // The worker's block, twice the tap here, is drawn too.
        {{{"network", {{"taps", {"50s"}}}}}, 400, "drawn up to 60 s: the worker's block"},
        // The cost in samples holds at any rate.
        {{{"network", {{"taps", {"5s"}}}}, {"rate", 768000}}, 400,
         "drawn up to 3.75 s at 768000 Hz in stereo: this network's taps reach 5 s"},
        {{{"network", {{"taps", {"10ms"}}}}, {"length", 61}}, 400, "length lies from 0 to 60 s"},
        {{{"network", {{"taps", {"10ms"}}}}, {"length", 5}, {"rate", 768000}}, 400, "length lies from 0 to 3.75 s"},
        {{{"network", {{"taps", {"20s:0.5"}}}}, {"channels", 1}}, 200, ""},
        {{{"network", {{"taps", {"10ms"}}}}, {"length", 60}}, 200, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body.dump());
        const json j = server->post("/api/impulse", row.body, row.status);
        if (row.status != 200) {
            EXPECT_NE(j.value("error", "").find(row.error), std::string::npos) << j.dump();
        } else {
            // Frames times channels, because that product is the cost that is bounded.
            EXPECT_LE(j["frames"].get<std::int64_t>() * j["channels"].get<std::int64_t>(), 60LL * 48000 * 2);
        }
    }
}

// The impulse was drawn for two channels at 44100 Hz whatever the source, and
// without the warnings a render of it gives.
TEST_F(studioserver, ImpulseIsLaidOutAndWarnedAsTheRenderOfItsSource) {
    // The last argument is the sample rate, so this is one second of mono at a rate other than the
    // usual 44100.
    writewav(*folder / "mono22.wav", 22050, 1, 22050);
    const json net = {{"taps", {"100ms:0.5"}}};
    // Where the layout comes from: the input's own rate and channels first, unless the network
    // sets the channels; without an input, the values in the body; without those, 44100 Hz in
    // stereo.
    const struct {
        json body;
        int rate, channels;
    } rows[] = {
        {{{"network", net}, {"input", "mono22.wav"}}, 22050, 1},
        {{{"network", {{"taps", {"100ms:0.5"}}, {"channels", 2}}}, {"input", "mono22.wav"}}, 22050, 2},
        {{{"network", net}, {"input", "in.wav"}}, 44100, 2},
        {{{"network", net}, {"channels", 1}, {"rate", 32000}}, 32000, 1},
        {{{"network", net}}, 44100, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body.dump());
        const json j = server->post("/api/impulse", row.body);
        EXPECT_EQ(j["rate"], row.rate);
        EXPECT_EQ(j["channels"], row.channels);
        // The drawing holds one list of low values for each channel.
        EXPECT_EQ(j["low"].size(), static_cast<std::size_t>(row.channels));
    }
    // An input brings its own rate, so giving another beside it is refused and not silently
    // dropped.
    server->post("/api/impulse", {{"network", net}, {"input", "in.wav"}, {"rate", 48000}}, 400);
    server->post("/api/impulse", {{"network", net}, {"input", "missing.wav"}}, 404);
    fs::remove(*folder / "mono22.wav");

    // The command's own warning lines for that source, before it renders.
    const json loud = {{"taps", {"100ms:1.5"}}, {"feedback", 100}};
    // The same network and input given to the command, for the text of its warnings. The sound it
    // writes isn't needed and is removed at once.
    const outcome said = runcli({"--tap", "100ms:1.5", "--feedback", "100", (*folder / "in.wav").string(),
                                 (*outside / "loud.wav").string()});
    fs::remove(*outside / "loud.wav");
    std::vector<std::string> warned;
    for (const std::string& line : lines(said.err)) {
        // The text is kept from "warning: " on, because what the command puts before it is not
        // part of the studio's note.
        if (line.find("round trip") != std::string::npos) warned.push_back(line.substr(line.find("warning: ")));
    }
    ASSERT_EQ(warned.size(), 1U) << said.err;
    // A gain of 1.5 with a feedback of 100 percent leaves 1.5 * 1.00 = 1.50 of the level after
    // each round, so the echoes grow.
    EXPECT_NE(warned[0].find("keeps 1.50 of each round trip"), std::string::npos) << warned[0];
    for (const json& body : {json{{"network", loud}, {"input", "in.wav"}}, json{{"network", loud}}}) {
        const json j = server->post("/api/impulse", body);
        const std::vector<std::string> notes = j["notes"];
        // The note must be the command's line word for word, with an input and without one.
        EXPECT_NE(std::find(notes.begin(), notes.end(), warned[0]), notes.end()) << j["notes"].dump();
    }
}

// The burst into one input channel: ping-pong echoes land on the other.
TEST_F(studioserver, ImpulseTakesTheBurstIntoOneChannel) {
    const json pingpong = {{"taps", {"250ms:0.5:x"}}};
    const json apart = {{"taps", {"250ms:0.5"}}};
    // With a crossing tap both channels sound whichever one the burst enters; with a straight tap
    // the other channel stays silent.
    const struct {
        json network;
        const char* burst;
        bool left, right;  // a channel that sounds
    } rows[] = {
        {pingpong, "left", true, true},  {pingpong, "right", true, true}, {apart, "left", true, false},
        {apart, "right", false, true},   {apart, "both", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.network.dump() + " " + row.burst);
        const json j = server->post("/api/impulse", {{"network", row.network}, {"burst", row.burst}, {"columns", 100}});
        ASSERT_EQ(j["channels"], 2);
        // A silent channel has no level in decibels, so its peak is null and not some very low
        // number.
        EXPECT_EQ(!j["peakdb"][0].is_null(), row.left) << j["peakdb"].dump();
        EXPECT_EQ(!j["peakdb"][1].is_null(), row.right) << j["peakdb"].dump();
        if (std::string(row.burst) != "both" && row.left && row.right) {
            // The burst's own channel peaks at once; the other only from the echo on.
            const int own = std::string(row.burst) == "left" ? 0 : 1;
            // Column 0 covers the start of the response. The burst lies there in its own channel,
            // while the other has nothing before the echo at 250 ms, hence exactly 0.0.
            EXPECT_GT(j["high"][own][0].get<double>(), 0.5);
            EXPECT_EQ(j["high"][1 - own][0].get<double>(), 0.0);
        }
    }
    writewav(*folder / "mono.wav", 4410, 1);
    // A mono response has no left channel to pick, whether the mono comes from the input here or
    // from "channels" below.
    server->post("/api/impulse", {{"network", apart}, {"burst", "left"}, {"input", "mono.wav"}}, 400);
    fs::remove(*folder / "mono.wav");
    server->post("/api/impulse", {{"network", apart}, {"burst", "left"}, {"channels", 1}}, 400);
    server->post("/api/impulse", {{"network", apart}, {"burst", "up"}}, 400);
    server->post("/api/impulse", {{"network", apart}, {"burst", 1}}, 400);
}

// Impulse responses run the engine as renders do, and were not counted.
TEST(studiobusy, ImpulseResponsesCountAmongTheRenders) {
    // A folder and a studio of its own, because filling all the render slots would have other
    // tests refused.
    workdir folder;
    writewav(folder / "long.wav", 30 * 44100, 2);
    studio server(folder.dir);
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        // Slow networks on 30 s of sound, so all eight still run when the requests below arrive.
        ids.push_back(server.post("/api/renders", {{"input", "long.wav"}, {"network", slownetwork()}}, 202)["id"]);
    }
    const json busy = server.post("/api/impulse", {{"network", {{"taps", {"10ms"}}}}}, 429);
    EXPECT_EQ(busy.value("error", ""), "already 8 renders running: wait or stop one") << busy.dump();
    // A render is refused by the same count, even a quick one.
    server.post("/api/renders", {{"input", "long.wav"}, {"network", {{"taps", {"10ms"}}}}}, 429);
    // All are told to stop before any is waited for, so they end together.
    for (const std::string& id : ids) server.post("/api/renders/" + id + "/stop", json::object());
    for (const std::string& id : ids) server.wait(id);
    // Once the renders have ended, their places are free again and the same request as above goes
    // through.
    server.post("/api/impulse", {{"network", {{"taps", {"10ms"}}}}}, 200);
}

// Refusals of httplib's own, and of paths nothing answers, were empty.
TEST_F(studioserver, EveryRefusalCarriesAnError) {
    const std::string t = server->token;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port) + "\r\n";
    const std::string token = "X-Vaultrine-Token: " + t + "\r\n";
    // The rows cover refusals made at different stages: while reading the request, by the token
    // check, by the lookup of the path and by the handler. The POST with a length of 0 gets 404,
    // since with a length given it is the path that fails. A range on a missing file gives 404,
    // not 416.
    const struct {
        std::string head;
        int status;
    } rows[] = {
        {"POST /api/renders HTTP/1.1\r\n" + host + token + "\r\n", 411},
        {"POST /api/renders HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n", 411},
        {"GET /api/nothing-here HTTP/1.1\r\n" + host + token + "\r\n", 404},
        {"POST /api/files HTTP/1.1\r\n" + host + token + "Content-Length: 0\r\n\r\n", 404},
        {"GARBAGE\r\n\r\n", 400},
        {"GET /api/files?x=" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + token + "\r\n", 414},
        {"GET /api/files HTTP/1.1\r\n" + host + token + "Range: bytes=x\r\n\r\n", 416},
        {"GET /api/files HTTP/1.1\r\n" + host + "\r\n", 403},
        {"GET /api/audio?input=missing.wav HTTP/1.1\r\n" + host + token + "Range: bytes=0-1\r\n\r\n", 404},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.head.substr(0, 60));
        // An empty body means that only the head is sent, after a wait of up to 2 s if no answer
        // has come.
        const auto [status, body] = rawanswer(server->port, row.head, "");
        EXPECT_EQ(status, row.status);
        const json j = json::parse(body, nullptr, false);
        // is_object comes first in the chain, since a body that is not JSON parses to a discarded
        // value, which must not be indexed.
        EXPECT_TRUE(j.is_object() && j.contains("error") && j["error"].is_string() && !j["error"].empty())
            << "'" << body << "'";
    }
}

// A form sent to /api/uploads failed with 500 "bad_function_call" and left
// an empty file in the cache.
TEST_F(studioserver, UploadsThatFailLeaveNothing) {
    // Compared with what was there before and not with nothing, because other tests of the suite
    // may have left uploads in the shared studio.
    const std::vector<std::string> before = uploadsof(*server);
    auto cl = server->client();
    // The four fields are the form field's name, the contents, the file name and the content type.
    // The contents are good sound, so only the form around them can be the reason for the refusal.
    httplib::MultipartFormDataItems form = {{"file", slurptext(*folder / "in.wav"), "in.wav", "audio/wav"}};
    auto res = cl.Post("/api/uploads?name=form.wav", form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 415);
    EXPECT_EQ(json::parse(res->body, nullptr, false).value("error", ""), "send the file's bytes as the body, not a form")
        << res->body;
    // The first two fail for what the body holds, the last two for the name, so the list of kept
    // files is checked after failures of both sorts.
    const struct {
        std::string query, body;
        int status;
    } rows[] = {
        {"name=junk.wav", std::string(1000, 'x'), 415},
        {"name=empty.wav", "", 415},
        {"name=", "RIFF", 400},
        {"name=a/b.wav", "RIFF", 400},
    };
    for (const auto& row : rows) {
        res = cl.Post("/api/uploads?" + row.query, row.body, "application/octet-stream");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, row.status) << row.query << ": " << res->body;
    }
    EXPECT_EQ(uploadsof(*server), before);
    // The connection refused a form goes on: the next request is answered.
    server->get("/api/files");
}

// "rate": 44100.5 was truncated; a number given where a whole one is meant
// is refused when it is not whole, not a number or out of range.
TEST_F(studioserver, RefusesNumbersThatAreNotWholeOrInRange) {
    const json net = {{"taps", {"10ms:0.5"}}};
    // 48000.0 is accepted because what counts is the value, not how it is written. The text
    // "44100", true and an array are refused although each could be converted to a number. 999 and
    // 16385 lie outside the ranges of their keys.
    const struct {
        const char* key;
        json value;
        int status;
    } rows[] = {
        {"rate", 44100.5, 400}, {"rate", "44100", 400},  {"rate", 1e30, 400},   {"rate", -44100, 400},
        {"rate", 999, 400},     {"rate", true, 400},     {"rate", 48000.0, 200}, {"rate", 768000, 200},
        {"channels", 1.5, 400}, {"channels", 3, 400},    {"channels", 1, 200},  {"columns", 0.5, 400},
        {"columns", 0, 400},    {"columns", 16385, 400}, {"columns", json::array({10}), 400},
        {"columns", 18446744073709551615ULL, 400},       {"columns", 10, 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " " + row.value.dump());
        const json j = server->post("/api/impulse", {{"network", net}, {row.key, row.value}}, row.status);
        if (row.status == 200) {
            // The answer repeats the setting under the same key, which shows that the value was
            // used and not replaced by a default.
            EXPECT_EQ(j[row.key], row.value.get<double>());
        } else {
            EXPECT_NE(j.value("error", "").find(row.key), std::string::npos) << j.dump();
        }
    }
    // In a query a number arrives as text, so these rows try what a lenient parser would accept:
    // digits with letters after them, a fraction, a sign, hexadecimal, and a number too long for
    // 64 bits.
    for (const std::string columns : {"10abc", "1.5", "-3", "", "0x10", "99999999999999999999"}) {
        server->get("/api/shape?input=in.wav&columns=" + columns, 400);
    }
    EXPECT_EQ(server->get("/api/shape?input=in.wav&columns=12")["columns"], 12);
}

// A network with no taps got 202 and then failed.
TEST_F(studioserver, RefusesAtOnceWhatTheRenderWouldRefuse) {
    // Other tests have left renders in the shared studio, so only the change in their number can
    // be checked.
    const std::size_t renders = server->get("/api/renders")["renders"].size();
    const struct {
        json network;
        std::string error;
    } rows[] = {
        {{{"taps", json::array()}}, "no taps"},
        {{{"taps", {"10ms:0.5:x"}}, {"channels", 1}}, "needs stereo output"},
        {{{"taps", {"1000000s"}}}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.network.dump());
        // Each network is tried as a plain render and as one saved to the folder, and the second
        // must not leave a file.
        for (const bool save : {false, true}) {
            json body = {{"input", "in.wav"}, {"network", row.network}};
            if (save) body["save"] = "refused.wav";
            const json j = server->post("/api/renders", body, 400);
            EXPECT_NE(j.value("error", "").find(row.error), std::string::npos) << j.dump();
        }
    }
    // A refusal made at once leaves no render behind to be polled.
    EXPECT_EQ(server->get("/api/renders")["renders"].size(), renders);
    EXPECT_FALSE(fs::exists(*folder / "refused.wav"));
}

// A range beyond the end got 206 and no bytes; parts of several said "/0".
TEST_F(studioserver, AnswersRangesOfTheFile) {
    // The whole file, fetched once without a range, is what the parts are cut from. Worked out in
    // a lambda so that it can be const; without an answer it is empty and the assertion below
    // fails.
    const std::string whole = [&] {
        auto cl = server->client();
        auto res = cl.Get("/api/audio?input=in.wav");
        return res ? res->body : std::string();
    }();
    ASSERT_GT(whole.size(), 1000U);
    const std::string size = std::to_string(whole.size());
    const std::string last = std::to_string(whole.size() - 1);
    // The end of a range is inclusive, so the last byte is size - 1. A negative range means that
    // many bytes from the end, an end beyond the file is cut to it, and a start at or past the
    // size is refused with the size given. Of two ranges with one out of reach, the other is sent
    // as a single part.
    const struct {
        std::string range;
        int status;
        std::string contentrange;  // of a single part, or of a refusal
        std::vector<std::pair<std::size_t, std::size_t>> parts;  // offset, length
    } rows[] = {
        {"bytes=0-9", 206, "bytes 0-9/" + size, {{0, 10}}},
        {"bytes=100-", 206, "bytes 100-" + last + "/" + size, {{100, whole.size() - 100}}},
        {"bytes=-10", 206, "bytes " + std::to_string(whole.size() - 10) + "-" + last + "/" + size, {{whole.size() - 10, 10}}},
        {"bytes=10-" + std::to_string(whole.size() * 2), 206, "bytes 10-" + last + "/" + size, {{10, whole.size() - 10}}},
        {"bytes=999999999999-", 416, "bytes */" + size, {}},
        {"bytes=" + size + "-", 416, "bytes */" + size, {}},
        {"bytes=0-9,20-29", 206, "", {{0, 10}, {20, 10}}},
        {"bytes=0-9,999999999999-", 206, "bytes 0-9/" + size, {{0, 10}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.range);
        auto cl = server->client();
        auto res = cl.Get("/api/audio?input=in.wav", {{"Range", row.range}});
        EXPECT_TRUE(res) << "no answer";
        // Leaves the row and not the test, so the other ranges are still tried.
        if (!res) continue;
        EXPECT_EQ(res->status, row.status);
        EXPECT_EQ(res->get_header_value("Content-Range"), row.contentrange);
        if (row.status == 416) {
            EXPECT_TRUE(json::parse(res->body, nullptr, false).contains("error")) << res->body;
        } else if (row.parts.size() == 1) {
            EXPECT_TRUE(res->body == whole.substr(row.parts[0].first, row.parts[0].second));
        } else {
            // Two or more parts come as multipart, with a separator named in the content type. The
            // server picks it, so it has to be read before the expected body can be built.
            const std::string type = res->get_header_value("Content-Type");
            ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0U) << type;
            const std::string boundary = "--" + type.substr(type.find('=') + 1);
            std::string want;
            for (const auto& [offset, length] : row.parts) {
                // Offset 20 with length 10 gives "20-29": the last byte is offset + length - 1.
                // Each part names the full size after the slash.
                want += boundary + "\r\nContent-Type: audio/wav\r\nContent-Range: bytes " + std::to_string(offset) + "-" +
                        std::to_string(offset + length - 1) + "/" + size + "\r\n\r\n" + whole.substr(offset, length) +
                        "\r\n";
            }
            // The last separator is marked by two more dashes.
            want += boundary + "--\r\n";
            EXPECT_TRUE(res->body == want) << res->body.substr(0, 300);
        }
    }
}

TEST(studiostop, StopEndsARenderAndLeavesNothing) {
    workdir folder;
    writewav(folder / "long.wav", 30 * 44100, 2);
    studio server(folder.dir);
    // Once kept in the studio's cache and once saved to the folder, since a stopped render could
    // leave traces in either place.
    for (const bool save : {false, true}) {
        json body = {{"input", "long.wav"}, {"network", slownetwork()}};
        if (save) body["save"] = "long-echo.wav";
        const std::string id = server.post("/api/renders", body, 202)["id"];
        json s;
        // Waits, for about 30 s at most, until over a twentieth is done, so that the stop meets a
        // render at work and not one about to start.
        for (int i = 0; i < 3000; ++i) {
            s = server.get("/api/renders/" + id);
            if (s["state"] != "running" || s["fraction"].get<double>() > 0.05) break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(s["state"], "running") << "the render ended before it could be stopped: " << s.dump();
        const auto asked = std::chrono::steady_clock::now();
        server.post("/api/renders/" + id + "/stop", json::object());
        s = server.wait(id);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_EQ(s["state"], "stopped") << s.dump();
        // 130 is 128 + 2, the usual code for a program ended by SIGINT.
        EXPECT_EQ(s["code"], 130);
        EXPECT_LT(took, 10.0);
        // A stopped render is still known but has no sound to give: 409, where an unknown id gives
        // 404.
        server.get("/api/audio?render=" + id, 409);
        // Nothing of it left: no result, no exchange directory.
        std::vector<std::string> entries;
        for (const auto& e : fs::recursive_directory_iterator(server.tmp())) {
            // Uploads belong to the cache and not to the render, so they are left out.
            if (e.is_regular_file() && e.path().parent_path().filename() != "uploads") entries.push_back(e.path());
        }
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(entries.empty()) << entries.front();
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder.dir)) names.push_back(e.path().filename().string());
        // The saving round must leave no part of long-echo.wav, under that name or another.
        EXPECT_EQ(names, std::vector<std::string>{"long.wav"});
    }
    server.post("/api/renders/nosuch/stop", json::object(), 404);
}

// Saves racing what else happens in DIR: the rules a save was asked with
// hold at the moment its result is linked in, not only when it was asked.
TEST(studiosaves, AFileThatAppearsDuringASaveIsKept) {
    workdir folder;
    writewav(folder / "long.wav", 30 * 44100, 2);
    studio server(folder.dir);
    const json body = {{"input", "long.wav"}, {"network", slownetwork()}, {"save", "take1.wav"}};
    const std::string id = server.post("/api/renders", body, 202)["id"];
    // Another save to the same name, while the first runs: refused, not raced.
    const json second = server.post("/api/renders", body, 409);
    // The refusal names the file, so the user can see which save is in the way.
    EXPECT_NE(second.value("error", "").find("take1.wav"), std::string::npos) << second.dump();
    // The user's own file, made while the render runs.
    for (int i = 0; i < 3000 && server.get("/api/renders/" + id)["fraction"].get<double>() < 0.05; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Made past the check at the start, which found the name free. Only a check at the moment the
    // result is put in place can notice it.
    writefile(folder / "take1.wav", "mine");
    const json s = server.wait(id);
    EXPECT_EQ(s["state"], "failed") << s.dump();
    EXPECT_NE(s.value("error", "").find("take1.wav exists"), std::string::npos) << s.dump();
    EXPECT_EQ(slurptext(folder / "take1.wav"), "mine");
    // Just the input and the user's file: the failed save leaves no temporary file in the folder.
    EXPECT_EQ(namesin(folder.dir), (std::set<std::string>{"long.wav", "take1.wav"}));
}

TEST(studiosaves, ALinkSwappedInDuringASaveLeadsNowhere) {
    workdir folder, outside;
    writewav(folder / "in.wav", 4410, 2);
    studio server(folder.dir);
    // The target doesn't exist, so a write through the link would create it, and its mere
    // existence then tells that a save got out.
    const fs::path victim = outside / "victim.wav";
    const fs::path name = folder / "out.wav";
    // A save opens its input a few times while it starts (to show it, to
    // read it) and checks the name between them: the link appears at the
    // k-th opening, after the check.
    int saves = 0, escaped = 0;
    // Each k is tried with and without "overwrite", as the two may put the result in place
    // differently: 8 saves in all.
    for (int k = 1; k <= 4; ++k) {
        for (const bool overwrite : {false, true}) {
            // The watch is set before the request is sent, so that no opening is missed.
            const int watch = ::inotify_init1(IN_CLOEXEC);
            ASSERT_GE(::inotify_add_watch(watch, (folder / "in.wav").c_str(), IN_OPEN), 0);
            // The save runs in a thread of its own, because this one must place the link while the
            // request is being handled.
            std::thread post([&] {
                const json body = {{"input", "in.wav"}, {"network", {{"taps", {"10ms:0.5"}}}}, {"save", "out.wav"},
                                   {"overwrite", overwrite}};
                auto c = server.client();
                auto res = c.Post("/api/renders", body.dump(), "application/json");
                // Waits for the render as well, so after the join nothing can still be written.
                if (res && res->status == 202) server.wait(json::parse(res->body)["id"]);
            });
            // When a second passes without an opening, the loop gives up and the link is placed
            // anyway, so a k above the number of openings tests a later moment and does not hang.
            for (int opened = 0; opened < k;) {
                pollfd p{watch, POLLIN, 0};
                if (::poll(&p, 1, 1000) <= 0) break;
                // The bytes are read below as inotify_event structures, so the buffer needs their
                // alignment.
                alignas(inotify_event) char buf[4096];
                const ssize_t n = ::read(watch, buf, sizeof buf);
                // One read may bring several events, each followed by a name of `len` bytes, so
                // the step to the next has to include it.
                for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(buf + at)->len)) {
                    ++opened;
                }
            }
            ::symlink(victim.c_str(), name.c_str());
            // The check has to wait until the save is over, or a late write would be missed.
            post.join();
            ::close(watch);
            ++saves;
            // symlink_status does not follow a link, so whatever lies under the victim's name is
            // found.
            if (fs::exists(fs::symlink_status(victim))) {
                ++escaped;
                fs::remove(victim);
            }
            // Removes either the link or the saved file, whichever is there, so the next round
            // starts with a free name.
            fs::remove(name);
        }
    }
    EXPECT_EQ(escaped, 0) << escaped << " of " << saves << " saves wrote outside the folder";
}

TEST(studiostop, SignalStopsRendersAndRemovesTheCache) {
    workdir folder;
    writewav(folder / "long.wav", 30 * 44100, 2);
    // Each signal needs a studio of its own, as the first one ends with its signal.
    for (const int sig : {SIGINT, SIGTERM}) {
        studio server(folder.dir);
        // Two renders, one saving to the folder and one kept in the cache, so that the signal has
        // to clean up after both kinds.
        const std::string id = server.post("/api/renders", {{"input", "long.wav"}, {"network", slownetwork()},
                                                            {"save", "long-echo.wav"}}, 202)["id"];
        server.post("/api/renders", {{"input", "long.wav"}, {"network", slownetwork()}}, 202);
        for (int i = 0; i < 3000 && server.get("/api/renders/" + id)["fraction"].get<double>() <= 0.05; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        const auto sent = std::chrono::steady_clock::now();
        // Both signals end the studio in order, with 130. It does not die of SIGTERM, which stop()
        // would report as -1.
        EXPECT_EQ(server.stop(sig), 130);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 10.0);
        // The TMPDIR itself still stands, since the destructor removes it only at the end of the
        // round; the studio's own cache inside must be gone.
        EXPECT_TRUE(fs::is_empty(server.tmp())) << "left in TMPDIR: " << fs::directory_iterator(server.tmp())->path();
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder.dir)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"long.wav"});
        // After the end nothing listens on the port, so even a request without a token gets no
        // answer of any kind.
        httplib::Client gone("127.0.0.1", server.port);
        EXPECT_FALSE(gone.Get("/"));
    }
}

// A connection to the studio, or -1.
int connectto(int port) {
    // The caller owns the socket it gets and must close it. When the connection fails it is closed
    // here, so -1 needs no clean-up.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    return -1;
}

// Whether the peer has closed (or reset) the connection; what it sent is
// added to `got`.
bool peerclosed(int s, std::string* got = nullptr) {
    for (;;) {
        // With a timeout of 0 this only looks and does not wait, so one thread can go round
        // hundreds of connections.
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
        // 0 bytes is an orderly close and an error a reset; EAGAIN means only that there was
        // nothing to read after all.
        if (n <= 0) return n == 0 || errno != EAGAIN;
        // The loop goes on after data, because a close shows only once all that came before it has
        // been read.
        if (got) got->append(buf, static_cast<std::size_t>(n));
    }
}

// Idle and slow clients, however many, held every thread of the studio's
// pool (14 idle connections were enough), and a client that sent a byte of
// its head every few seconds held one for ever: requests with the token were
// not answered. Here they come from a crowd that opens a connection again
// whenever the studio closes one.
TEST(studioload, AnswersTheTokenWhileIdleAndSlowClientsHoldConnections) {
    workdir folder;
    studio server(folder.dir);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
    enum class kind { idle, trickle, keptalive };
    // 200 + 50 + 20 = 270 connections, more than the 256 the studio lets wait. None of them sends
    // the token.
    const struct {
        kind what;
        int count;
        std::string first;  // sent on connecting
    } crowd[] = {
        {kind::idle, 200, ""},
        {kind::trickle, 50, "GET /api/session HTTP/1.1\r\n" + host},  // a header byte at each beat
        {kind::keptalive, 20, "GET /api/files HTTP/1.1\r\n" + host + "\r\n"},  // answered 403, then idle
    };
    // Holds a pointer to the text in `crowd` and not a copy, so `crowd` must outlive the clients.
    struct client {
        kind what;
        const std::string* first;
        int sock = -1;
    };
    std::vector<client> clients;
    for (const auto& c : crowd) {
        for (int i = 0; i < c.count; ++i) clients.push_back({c.what, &c.first});
    }
    // Used for the first connection and for each later one. When the connection fails the socket
    // stays -1, which the crowd's thread takes as closed and tries again at its next beat.
    const auto open = [&](client& c) {
        if (c.sock >= 0) ::close(c.sock);
        c.sock = connectto(server.port);
        if (c.sock >= 0) ::send(c.sock, c.first->data(), c.first->size(), MSG_NOSIGNAL);
    };
    for (client& c : clients) open(c);
    // Shared with the crowd's thread, hence atomic. The clients themselves need no lock: until the
    // join only that thread touches them.
    std::atomic<bool> done{false};
    std::atomic<int> reopened{0};
    std::thread crowding([&] {
        const std::string trickle = "X-Slow: y\r\n";
        for (std::size_t beat = 0; !done; ++beat) {
            for (client& c : clients) {
                bool closed = c.sock < 0 || peerclosed(c.sock);
                if (!closed && c.what == kind::trickle) {
                    // One character at each beat, going round the 11 of the line. The header lines
                    // are well formed, but the blank line that would end the head does not come.
                    closed = ::send(c.sock, &trickle[beat % trickle.size()], 1, MSG_NOSIGNAL) != 1;
                }
                if (closed) {
                    open(c);
                    ++reopened;
                }
            }
            std::this_thread::sleep_for(500ms);
        }
    });
    // Well under the first deadline of 5 s, so a connection that closes within this second was
    // closed for the number waiting and not for its age.
    std::this_thread::sleep_for(1s);
    // More than the 256 the studio lets wait for a head: some are closed at
    // once, before any deadline (the first is 5 s of silence).
    const int closedfirst = reopened;
    // Answered throughout, past the studio's cuts of the crowd's connections,
    // with a thread for each connection but no more than the cap allows.
    std::vector<double> took;
    int unanswered = 0;
    long threadpeak = 0;
    const auto start = std::chrono::steady_clock::now();
    // Longer than both the 5 s of silence and the 10 s for a head, so the crowd's connections are
    // cut and opened again while the requests are timed.
    while (std::chrono::steady_clock::now() - start < 12s) {
        // A new client each time, so each request has to get a connection of its own past the
        // crowd.
        httplib::Client c("127.0.0.1", server.port);
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(5, 0);
        const auto asked = std::chrono::steady_clock::now();
        auto res = c.Get("/api/session", {{"X-Vaultrine-Token", server.token}});
        took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
        if (!res || res->status != 200) ++unanswered;
        if (unanswered > 2) break;  // the old pool: each waits out its timeout
        const std::string status = slurptext("/proc/" + std::to_string(server.pid()) + "/status");
        // The kernel's own count of the studio's threads, sampled after each request; 8 is the
        // length of "Threads:".
        threadpeak = std::max(threadpeak, std::atol(status.c_str() + status.find("Threads:") + 8));
        std::this_thread::sleep_for(200ms);
    }
    done = true;
    // The thread must have ended before the sockets are closed, since it may be opening one of
    // them.
    crowding.join();
    for (client& c : clients) ::close(c.sock);
    // Sorted for the median and the slowest; at least one request has been made by now.
    std::sort(took.begin(), took.end());
    std::printf("%zu requests with the token among %zu other connections (opened again %d times, %d in the "
                "first second; at most %ld threads): median %.1f ms, slowest %.1f ms\n",
                took.size(), clients.size(), reopened.load(), closedfirst, threadpeak, 1000 * took[took.size() / 2],
                1000 * took.back());
    EXPECT_EQ(unanswered, 0) << "of " << took.size();
    EXPECT_LT(took.back(), 5.0);
    EXPECT_GT(closedfirst, 0) << "the studio let more than 256 connections wait for a head";
    // 256 for the connections waiting for a head, and 32 more as room for the requests being
    // answered and the studio's other threads.
    EXPECT_LE(threadpeak, 256 + 32);
    server.get("/api/session");
}

// A request whose head, or body, does not come whole in time is dropped,
// without an answer, however its bytes are spaced (one every 500 ms here,
// each within the wait for a single read); a body gets more time by its
// length. The bounds: 10 s for a head from the connection's opening; for a
// body, 10 s and a second per MiB from its head.
TEST(studioload, DropsRequestsThatDoNotComeWholeInTime) {
    workdir folder;
    writewav(folder / "in.wav", 2 * 1024 * 1024, 2);  // 8 MiB: 18 s to send it in
    studio server(folder.dir);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
    const std::string upload = slurptext(folder / "in.wav");
    // Each beat is half a second. The first rows hold far more than the 20 or so pieces that fit
    // in 10 s, so they can't be complete in time. The upload is cut into 24 pieces and takes about
    // 12 s. The times allowed, 9.5 to 14 s, leave room around the 10 s bound for the beat and a
    // busy machine.
    const struct {
        const char* what;
        std::string head;
        std::string body;         // sent a piece at each beat, ...
        std::size_t piece;        // ... of this many bytes
        double closedfrom, closedby;  // seconds after connecting, or 0: answered
        int status;
    } rows[] = {
        {"the request line, a byte at a time", "",
         "GET /api/session?token=" + server.token + " HTTP/1.1\r\n" + host + "\r\n", 1, 9.5, 14, 0},
        {"header lines, a whole one at a time", "GET /api/session?token=" + server.token + " HTTP/1.1\r\n" + host,
         [] {
             std::string lines;
             for (int i = 0; i < 100; ++i) lines += "X-Slow: y\r\n";
             return lines;
         }(),
         11, 9.5, 14, 0},
        {"a 1 KB body a byte at a time",
         "POST /api/impulse?token=" + server.token + " HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n",
         std::string(1000, ' '), 1, 9.5, 14, 0},
        {"an 8 MiB upload in 12 s, within its 18 s",
         "POST /api/uploads?name=slow.wav&token=" + server.token + " HTTP/1.1\r\n" + host +
             "Content-Length: " + std::to_string(upload.size()) + "\r\n\r\n",
         upload, upload.size() / 24 + 1, 0, 0, 200},
    };
    // What a thread saw of its connection; `at` is the time of its last look, in seconds from
    // before it connected.
    struct seen {
        bool closed = false, answered = false;
        double at = 0;
        std::string got;
    };
    // Sized before the threads start and not changed after, so each can write to its own element
    // without a lock.
    std::vector<seen> seens(std::size(rows));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        threads.emplace_back([&, i] {
            const auto& row = rows[i];
            seen& out = seens[i];
            const auto start = std::chrono::steady_clock::now();
            const int s = connectto(server.port);
            if (s < 0) return;
            if (!row.head.empty()) ::send(s, row.head.data(), row.head.size(), MSG_NOSIGNAL);
            // The rows run side by side, so the whole test takes about as long as its slowest row,
            // and 25 s at most if the studio neither closes nor answers.
            for (std::size_t sent = 0; std::chrono::steady_clock::now() - start < 25s;) {
                out.at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // What has arrived is read before anything is sent, so an answer followed by a
                // close is still kept in `got`.
                if (peerclosed(s, &out.got)) {
                    out.closed = true;
                    break;
                }
                if (out.got.find("\r\n\r\n") != std::string::npos) {
                    out.answered = true;
                    break;
                }
                if (sent < row.body.size()) {
                    const std::size_t n = std::min(row.piece, row.body.size() - sent);
                    // A send that fails or falls short is taken as the peer having closed. The
                    // socket blocks, so a slow reader alone delays it and does not cut it short.
                    if (::send(s, row.body.data() + sent, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
                        out.closed = true;
                        break;
                    }
                    sent += n;
                }
                // The pause between pieces. It ends early when something arrives, so the time of
                // an answer or a close is noted without waiting out the beat.
                pollfd p{s, POLLIN, 0};
                ::poll(&p, 1, 500);
            }
            ::close(s);
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        const seen& out = seens[i];
        SCOPED_TRACE(row.what);
        if (row.status == 0) {
            EXPECT_TRUE(out.closed) << "still open after " << out.at << " s";
            EXPECT_GE(out.at, row.closedfrom);
            EXPECT_LE(out.at, row.closedby);
            EXPECT_EQ(out.got, "") << "an answer to a request that never came whole";
        } else {
            EXPECT_TRUE(out.answered) << "no answer after " << out.at << " s";
            // Past the 10 s that a short body gets, so the answer shows that the length added
            // time.
            EXPECT_GT(out.at, 10.0) << "sent too fast to show a body's time grows with its length";
            // The first 12 characters are the protocol, a space and the code: "HTTP/1.1 200".
            EXPECT_EQ(out.got.substr(0, 12), "HTTP/1.1 " + std::to_string(row.status)) << out.got;
        }
    }
    server.get("/api/session");
}

// A file name that is not UTF-8 does not spoil the list of the others.
TEST(studiofolder, ListsNamesThatAreNotUtf8) {
    workdir folder;
    writewav(folder / "in.wav", 11025, 2);
    // In UTF-8 the byte e9 opens a sequence of three bytes, and a dot can't continue it, so the
    // name is not valid text and could not go into JSON as it is.
    writewav(folder / "caf\xe9.wav", 11025, 2);
    studio server(folder.dir);
    const json files = server.get("/api/files")["files"];
    ASSERT_EQ(files.size(), 2U) << files.dump();
    // The list is in order of name and "caf" comes before "in", so the other file is the second.
    // How the odd name itself is shown is left open.
    EXPECT_EQ(files[1]["name"], "in.wav");
}

// The browser is opened without the token in any argument (another local
// user can read every process's arguments): xdg-open, here a stand-in that
// notes what it was given, gets a private page that goes on to the address.
TEST(studiofolder, TheBrowserIsOpenedWithoutTheTokenInItsArguments) {
    // The log lies in `bin` and not in `tmp`, because `tmp` is the studio's TMPDIR and is checked
    // for leftovers at the end.
    workdir folder, bin, tmp;
    const fs::path log = bin / "xdg-open.log";
    // The script writes the arguments on the first line, the page's mode and owner on the second,
    // and the page itself from the third on. It writes under another name and then renames, so
    // once the log exists it is complete.
    writefile(bin / "xdg-open",
              "#!/bin/sh\n"
              "f=\"${1#file://}\"\n"
              "{ printf '%s\\n' \"$*\"; stat -c '%a %u' \"$f\"; cat \"$f\"; } >\"$LOG.part\"\n"
              "mv \"$LOG.part\" \"$LOG\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    launch l;
    // Started without --no-open, unlike the studio class, which is why the process is set up by
    // hand here.
    l.args = {"studio", "--port", "0", folder.dir.string()};
    const char* path = std::getenv("PATH");
    // The script's directory comes first in PATH, so it is found before any real xdg-open, while
    // the tools it calls are still found behind it.
    l.env = {"TMPDIR=" + tmp.dir.string(), "LOG=" + log.string(),
             "PATH=" + bin.dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
    l.outfd = out[1];
    l.err = (tmp / "err").string();
    const pid_t pid = spawn(l);
    ::close(out[1]);
    std::string url;
    for (char c = 0; ::read(out[0], &c, 1) == 1 && c != '\n';) url += c;
    ::close(out[0]);
    const std::string token = url.substr(url.find("?token=") + 7);
    // An empty token would be found in any text, so the search through the arguments below would
    // mean nothing.
    ASSERT_GE(token.size(), 16U) << url;
    // Up to about 10 s for the script to have run. The studio must be alive until then, since the
    // page is gone after it ends.
    for (int waited = 0; waited < 10000 && !fs::exists(log); ++waited) std::this_thread::sleep_for(1ms);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitexitfor(pid, 10s), 130);
    ASSERT_TRUE(fs::exists(log)) << "xdg-open was not run";
    const std::vector<std::string> seen = lines(slurptext(log));
    ASSERT_GE(seen.size(), 3U);
    EXPECT_EQ(seen[0].find(token), std::string::npos) << "the token is an argument: " << seen[0];
    EXPECT_EQ(seen[0].rfind("file://", 0), 0U) << seen[0];
    // Mode 600 and the user's own id: only the user can read the page, which holds the token.
    EXPECT_EQ(seen[1], "600 " + std::to_string(::getuid())) << "the page is not private";
    EXPECT_NE(seen[2].find("url=" + url + "\""), std::string::npos) << seen[2];
    // The error file was put into this TMPDIR by the test itself, so it may remain; the page and
    // the cache may not.
    EXPECT_TRUE(fs::is_empty(tmp.dir) || fs::directory_iterator(tmp.dir)->path().filename() == "err");
}

// A studio killed outright leaves its cache; the next one removes it, and
// leaves alone those of live studios and names of other kinds.
// A signal that comes the moment the address is out, before the server
// listens, still ends the studio (it once waited on for ever): the studio is
// frozen as its address comes, signalled, and let go.
TEST(studiostop, ASignalRightAfterTheAddressEndsIt) {
    workdir folder;
    // Twenty tries, since where exactly the studio is when it stops varies from run to run.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        studio s(folder.dir, {}, true);
        // SIGTERM sent to a stopped process stays pending until SIGCONT lets it run. In this order
        // the signal is there before the studio takes its next step.
        const pid_t pid = s.pid();
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);
        int status = 0;
        pid_t ended = 0;
        // Asks without blocking, for about 5 s, so a studio that misses the signal fails the test
        // and does not hang it.
        for (int waited = 0; waited < 5000 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(ended, pid) << "the studio did not end within 5 s of SIGTERM";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130);
        // The process has been waited for, so its number may be given to another; without this the
        // destructor would signal that number.
        s.forget();
    }
}

TEST(studiostop, TheNextStudioRemovesTheCacheOfAKilledOne) {
    workdir folder, tmp;
    writewav(folder / "in.wav", 22050, 2);
    // This name has the studio's prefix but no process number, the next one a number but another
    // prefix. Neither can be shown to belong to a dead studio, so both must stay.
    fs::create_directory(tmp / "vaultrine-studio.notapid.abcdef");
    fs::create_directory(tmp / "someone-else.1.abcdef");
    std::set<std::string> killedcache;
    {
        studio first(folder.dir, tmp.dir);
        first.get("/api/audio?input=in.wav");  // something in its cache
        for (const auto& e : fs::directory_iterator(tmp.dir)) {
            // The cache's name holds the number of the process that made it, which is how a later
            // studio can tell whether its owner still lives.
            if (e.path().filename().string().rfind("vaultrine-studio." + std::to_string(first.pid()) + ".", 0) == 0) {
                killedcache.insert(e.path().filename().string());
            }
        }
        ASSERT_EQ(killedcache.size(), 1U);
        // SIGKILL can't be caught, so the cache stays behind, and stop() gives -1 for a death by
        // signal. It also waits for the process, so its number no longer belongs to a living or a
        // defunct one.
        EXPECT_EQ(first.stop(SIGKILL), -1);
    }
    ASSERT_TRUE(fs::exists(tmp / *killedcache.begin()));
    // Two studios, one after the other: the second starts while the first is alive, so its
    // clean-up must pass over the first one's cache.
    studio live(folder.dir, tmp.dir);
    studio next(folder.dir, tmp.dir);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names.count(*killedcache.begin()), 0U);
    EXPECT_EQ(names.count("vaultrine-studio.notapid.abcdef"), 1U);
    EXPECT_EQ(names.count("someone-else.1.abcdef"), 1U);
    // Counts the caches with this studio's process number, which must be exactly one for each of
    // the two.
    const auto mine = [&](const studio& s) {
        return std::count_if(names.begin(), names.end(), [&](const std::string& n) {
            return n.rfind("vaultrine-studio." + std::to_string(s.pid()) + ".", 0) == 0;
        });
    };
    EXPECT_EQ(mine(live), 1);
    EXPECT_EQ(mine(next), 1);
}

}  // namespace
}  // namespace vaultrine::testing
