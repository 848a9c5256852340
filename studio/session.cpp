/*
 * Runs renders and saves as jobs on threads of their own, and keeps the uploads, job records and
 * private cache directory they work from. A request's input becomes a source, start registers a
 * job and launches its thread, and execute opens the source, calls cli::render and records the
 * outcome that status reports. The session's m_ guards the tables, the counts and the closing
 * flag; each job's m guards its progress and result. Where both are held, m_ is taken first. To
 * shut down, stopall comes before joinall, and both before the cache is removed.
 */
#include "studio/session.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "cli/failure.h"
#include "studio/sound.h"

namespace vaultrine::studio {

namespace fs = std::filesystem;

namespace {

// An empty TMPDIR counts as unset; taken literally it would put the directory straight under "/".
std::string tmpbase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

constexpr char PREFIX[] = "vaultrine-studio.";

// The pid of a name "vaultrine-studio.PID.XXXXXX", or 0.
pid_t ownerof(const std::string& name) {
    // For "vaultrine-studio.4242.abcdef" start is 17 and dot 21, and the length must be 21 + 7 =
    // 28: the dot and mkdtemp's six characters.
    const std::size_t start = sizeof PREFIX - 1;
    if (name.rfind(PREFIX, 0) != 0) return 0;
    const std::size_t dot = name.find('.', start);
    if (dot == std::string::npos || dot == start || name.size() != dot + 7) return 0;
    long long pid = 0;
    for (std::size_t i = start; i < dot; ++i) {
        // The bound is tested before each multiplication, so a long run of digits is turned down
        // long before pid could overflow.
        if (name[i] < '0' || name[i] > '9' || pid > 4194304) return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return static_cast<pid_t>(pid);
}

}  // namespace

privatedir::privatedir() {
    const std::string base = tmpbase();
    // Directories left by studios that have ended are swept before this one's is made.
    removestale(base);
    std::string pattern = base + "/" + PREFIX + std::to_string(::getpid()) + ".XXXXXX";
    // mkdtemp fills in the X's within pattern itself, so pattern holds the real path afterwards,
    // and makes the directory with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a private directory in " + base + ": " + std::strerror(errno));
    }
    path_ = pattern;
    // The descriptor stays open as long as the directory is in use, because the lock on it tells
    // another studio's removestale to keep away. If the open fails the studio goes on without a
    // lock, and its live pid alone marks the directory as taken.
    lock_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
}

privatedir::~privatedir() { remove(); }

// Can be called again: the cleared path makes a second call, such as the destructor's after an
// explicit one, do nothing. The lock is let go only after the files are deleted, and errors in
// deleting are ignored.
void privatedir::remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
}

// Deletes a directory only if its name parses, its pid no longer exists, it is a real directory
// owned by this user, and its lock is free. A base that cannot be opened yields no entries and so
// 0.
int privatedir::removestale(const std::string& base) {
    int removed = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base, ec)) {
        const std::string name = e.path().filename().string();
        const pid_t owner = ownerof(name);
        // A live pid may be a studio's or a stranger's that reused it: leave it.
        if (owner == 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        // O_NOFOLLOW with O_DIRECTORY turns down a link planted under a matching name; the owner
        // is then read from the descriptor, not from the name.
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // LOCK_NB makes a held lock a reason to skip the directory instead of a wait. This covers
        // an owner that runs but whose pid is not visible here, as in another pid namespace.
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ignored;
            fs::remove_all(e.path(), ignored);
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

// Replaces internal paths in a message with the names the user knows. No first string may be
// empty, since an empty match would never let the search move on.
std::string tidy(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
    auto sorted = names;
    // Longest first, so that a file's full path is replaced before the path of its directory,
    // which is a prefix of it.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [from, to] : sorted) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            const std::size_t end = at + from.size();
            // "/proc/self/fd/1" is no name for "/proc/self/fd/12".
            if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
                at = end;
                continue;
            }
            text.replace(at, from.size(), to);
            // Steps past the replacement, so a name that contains the text it replaces is not
            // expanded again.
            at += to.size();
        }
    }
    return text;
}

const char* nameof(renderkind k) {
    switch (k) {
        case renderkind::render: return "render";
        case renderkind::save: return "save";
    }
    return "render";
}

const char* nameof(renderstate s) {
    switch (s) {
        case renderstate::running: return "running";
        case renderstate::done: return "done";
        case renderstate::failed: return "failed";
        case renderstate::stopped: return "stopped";
    }
    return "failed";
}

// Takes the job's lock for the whole snapshot, so state, error and result belong together. The
// error keys appear only when there is an error, and the result only once the job is done.
json renderjob::status() const {
    std::lock_guard lock(m);
    json j = {{"id", id},       {"kind", nameof(kind)}, {"state", nameof(state)}, {"fraction", fraction},
              {"stage", stage}, {"notes", notes},       {"input", src.name}};
    if (kind == renderkind::save) j["name"] = target;
    if (!error.empty()) {
        j["error"] = error;
        j["code"] = code;
    }
    if (state == renderstate::done) {
        // A rate of 0 would divide by zero below. At 48000 Hz, 144000 frames out of 96000 in give
        // a length of 3 s and a tail of 1 s.
        const double rate = result.rate > 0 ? result.rate : 1;
        j["result"] = {{"format", result.format},
                       {"channels", result.channels},
                       {"rate", result.rate},
                       {"frames", result.frames},
                       {"length", static_cast<double>(result.frames) / rate},
                       {"tail", static_cast<double>(result.frames - inputframes) / rate},
                       {"elapsed", result.seconds},
                       {"inputclipped", result.inputclipped},
                       {"outputclipped", result.outputclipped},
                       {"outputwrapped", result.outputwrapped},
                       {"outputsamples", result.outputsamples}};
    }
    return j;
}

session::session(const std::string& dir, std::string t) : box(dir), token(std::move(t)) {
    ::mkdir((cache.path() + "/uploads").c_str(), 0700);
}

// Without stopall first, joinall would wait for each running render to reach its natural end.
session::~session() {
    stopall();
    joinall();
}

// Takes exactly one of the two. An upload must already be known, while an input has only its name
// checked here: whether the file exists comes out when opensource opens it.
source session::sourceof(const std::string& input, const std::string& upload) const {
    if (!input.empty() && !upload.empty()) throw refused(400, "give an input or an upload, not both");
    if (!upload.empty()) {
        std::lock_guard lock(m_);
        const auto it = uploads_.find(upload);
        if (it == uploads_.end()) throw refused(404, "no upload " + upload);
        return it->second;
    }
    if (input.empty()) throw refused(400, "no input given");
    source s;
    s.indir = sandbox::checkname(input);
    s.name = s.indir;
    return s;
}

source session::sourceof(const json& body) const {
    const auto text = [&](const char* key) {
        if (!body.contains(key)) return std::string();
        if (!body[key].is_string()) throw refused(400, std::string(key) + " is a string");
        return body[key].get<std::string>();
    };
    return sourceof(text("input"), text("upload"));
}

// Only picks an id and a path; the upload cannot be found by sourceof until keepupload records it.
// Other characters than letters, digits, '.' and '-' become '_', so "my song.wav" under id u3 is
// stored as "u3-my_song.wav", and a '/' cannot lead out of the uploads directory.
std::pair<std::string, std::string> session::newupload(const std::string& name) {
    std::string safe;
    for (char c : name.substr(0, 100)) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
    const std::string id = "u" + std::to_string(++counter_);
    return {id, cache.path() + "/uploads/" + id + "-" + safe};
}

void session::keepupload(const std::string& id, const source& s) {
    std::lock_guard lock(m_);
    uploads_[id] = s;
}

std::string session::cachefile(const std::string& stem) { return cache.path() + "/" + stem + "-" + std::to_string(++counter_); }

// The path refers to the open descriptor, so it is good only while the returned object keeps the
// file open.
opened opensource(const session& s, const source& src) {
    opened o;
    if (!src.indir.empty()) {
        o.file = s.box.openfile(src.indir);
    } else {
        o.file = fd(::open(src.cached.c_str(), O_RDONLY | O_CLOEXEC));
        if (!o.file) throw refused(404, "the upload " + src.name + " is gone");
    }
    o.path = fdpath(o.file.get());
    return o;
}

namespace {

std::string busy() { return "already " + std::to_string(RUNNINGLIMIT) + " renders running: wait or stop one"; }

}  // namespace

// The caller holds m_. Impulses in progress count towards the same limit as running jobs.
std::size_t session::runninglocked() const {
    const auto jobs = std::count_if(jobs_.begin(), jobs_.end(), [](const auto& j) {
        std::lock_guard l(j.second->m);
        return j.second->state == renderstate::running;
    });
    return static_cast<std::size_t>(jobs) + impulses_;
}

// Holds one place under RUNNINGLIMIT for as long as the object lives. Both refusals come before
// the increment, and a constructor that throws runs no destructor, so the count stays balanced.
session::impulseslot::impulseslot(session& s) : s_(s) {
    std::lock_guard lock(s.m_);
    if (s.closing_) throw refused(503, "the studio is stopping");
    if (s.runninglocked() >= RUNNINGLIMIT) throw refused(429, busy());
    ++s.impulses_;
}

session::impulseslot::~impulseslot() {
    std::lock_guard lock(s_.m_);
    --s_.impulses_;
}

// Checks and registration happen under one hold of m_, so two requests cannot both take the last
// place or both start saving to the same target.
std::shared_ptr<renderjob> session::start(std::unique_ptr<renderjob> made) {
    std::shared_ptr<renderjob> job(std::move(made));
    std::lock_guard lock(m_);
    if (closing_) throw refused(503, "the studio is stopping");
    const std::size_t running = runninglocked();
    // Threads of renders that have ended are joined here, not kept to the end.
    for (auto& [id, done] : jobs_) {
        bool ended = false;
        {
            std::lock_guard l(done->m);
            ended = done->state != renderstate::running;
        }
        // Joining with m_ held cannot deadlock, because execute never asks for m_; the wait is
        // short, since an ended state is set at the very end of its work.
        if (ended && done->thread.joinable()) done->thread.join();
    }
    if (job->kind == renderkind::save) {
        for (const auto& [id, other] : jobs_) {
            std::lock_guard l(other->m);
            if (other->kind == renderkind::save && other->state == renderstate::running && other->target == job->target) {
                throw refused(409, job->target + " is being saved by " + id + ": wait for it or stop it");
            }
        }
    }
    if (running >= RUNNINGLIMIT) throw refused(429, busy());
    job->req.presetdescription.clear();  // never shown here
    job->id = (job->kind == renderkind::save ? "s" : "r") + std::to_string(++counter_);
    // Set before the thread starts, because execute reads it without a lock. A save has no file
    // here: it writes to its target in DIR.
    if (job->kind == renderkind::render) job->file = cache.path() + "/" + job->id + ".wav";
    jobs_[job->id] = job;
    order_.push_back(job->id);
    // The thread holds its own shared_ptr, so the job outlives the work even if nothing else
    // refers to it.
    job->thread = std::thread([this, job] { execute(*job); });
    return job;
}

std::shared_ptr<renderjob> session::find(const std::string& id) const {
    std::lock_guard lock(m_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) throw refused(404, "no render " + id);
    return it->second;
}

// Lists jobs in the order they were started, which relies on start adding each id to jobs_ and
// order_ together.
std::vector<std::shared_ptr<renderjob>> session::all() const {
    std::lock_guard lock(m_);
    std::vector<std::shared_ptr<renderjob>> out;
    for (const std::string& id : order_) out.push_back(jobs_.at(id));
    return out;
}

// Setting closing_ under m_ means that no job can be added after this loop has passed over the
// table.
void session::stopall() {
    std::lock_guard lock(m_);
    closing_ = true;
    for (auto& [id, job] : jobs_) job->stop = true;
}

// Joins from a copy, without m_, so that find and all still answer while renders wind down. It is
// complete only after stopall, and a repeated call finds nothing left to join.
void session::joinall() {
    std::vector<std::shared_ptr<renderjob>> jobs;
    {
        std::lock_guard lock(m_);
        for (auto& [id, job] : jobs_) jobs.push_back(job);
    }
    for (auto& job : jobs) {
        if (job->thread.joinable()) job->thread.join();
    }
}

// The body of a job's thread. Exceptions must end here as a state in the job, since one that left
// the thread would terminate the program.
void session::execute(renderjob& job) {
    // Declared outside the try so that the handlers can still translate paths in the error text.
    std::vector<std::pair<std::string, std::string>> names;
    // What the status does not show goes when the job ends; a render keeps its
    // request, which /api/save renders again.
    const auto release = [&job] {
        if (job.kind == renderkind::save) job.req = cli::request{};
    };
    // Sets state, code and error under one lock, so status never shows a failure without its
    // reason.
    const auto finish = [&](renderstate state, int code, const std::string& error) {
        std::lock_guard lock(job.m);
        release();
        job.state = state;
        job.code = code;
        job.error = tidy(error, names);
    };
    try {
        // Must live until cli::render returns: the render opens its input through this
        // descriptor's path.
        opened in;
        soundinfo info;
        try {
            in = opensource(*this, job.src);
            names.emplace_back(in.path, job.src.name);
            info = infoof(in.path);
        } catch (const refused& e) {
            // Turned into a cli::failure so that the job reports the input exit code and not the
            // general one for a worker.
            throw cli::failure(cli::EXIT_INPUT, job.src.name + ": " + e.what());
        }
        cli::request r;
        {
            std::lock_guard lock(job.m);
            r = job.req;
        }
        // DIR's files are replaced by name only, never through a link, and
        // without overwrite a file that appears meanwhile is kept: both
        // decided again at the moment the result is linked in.
        r.followlinks = false;
        r.noclobber = job.kind == renderkind::save && !job.overwrite;
        // Not a path but a change of wording: the command's option name would mean nothing to
        // someone using the page.
        names.emplace_back("exists (and --no-clobber keeps it)", "exists (ask to overwrite it)");
        place out;
        if (job.kind == renderkind::save) {
            try {
                out = box.prepare(job.target, job.overwrite);
            } catch (const refused& e) {
                throw cli::failure(cli::EXIT_OUTPUT, e.what());
            }
            const std::string dir = fdpath(out.dir.get());
            const std::size_t slash = job.target.rfind('/');
            names.emplace_back(dir + "/" + out.name, job.target);
            // For the target "takes/a.wav" the directory's path is shown as "takes"; for "a.wav",
            // which has no slash, as ".".
            names.emplace_back(dir, slash == std::string::npos ? "." : job.target.substr(0, slash));
            r.files = {in.path, dir + "/" + out.name};
        } else {
            names.emplace_back(job.file, job.id + ".wav");
            r.files = {in.path, job.file};
        }
        {
            std::lock_guard lock(job.m);
            job.inputframes = info.frames;
        }
        cli::renderhooks hooks;
        // The hooks lock job.m themselves, so it must not be held around cli::render.
        hooks.progress = [&](double fraction, const std::string& stage) {
            std::lock_guard lock(job.m);
            job.fraction = fraction;
            job.stage = stage;
        };
        hooks.note = [&](const std::string& line) {
            std::lock_guard lock(job.m);
            job.notes.push_back(tidy(line, names));
        };
        // stop belongs to this job alone, while hurry is the session's and reaches all its renders
        // at once.
        hooks.stop = [&] { return job.stop.load(); };
        hooks.stopnow = [this] { return hurry.load(); };
        cli::renderresult result = cli::render(r, hooks);
        // The result is stored and the state set to done under one lock, so a reader that sees
        // done also sees the whole result.
        std::lock_guard lock(job.m);
        release();
        job.result = result;
        job.fraction = 1;
        job.stage = "Finished";
        job.state = renderstate::done;
    } catch (const cli::failure& f) {
        // A render that was stopped arrives here as a failure too; only its exit code tells it
        // from a real one.
        finish(f.code == cli::EXIT_INTERRUPTED ? renderstate::stopped : renderstate::failed, f.code, f.what());
    } catch (const std::exception& e) {
        finish(renderstate::failed, cli::EXIT_WORKER, e.what());
    }
}

}  // namespace vaultrine::studio
