// One studio session: DIR, the private cache, the uploads and the renders
// running or done, shared by every request thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli/command.h"
#include "cli/engine.h"
#include "studio/sandbox.h"

namespace vaultrine::studio {

using nlohmann::json;

inline constexpr std::size_t JSONLIMIT = 64 * 1024;             // a request body other than an upload
inline constexpr std::size_t UPLOADLIMIT = 512ULL * 1024 * 1024; // a dropped file
inline constexpr std::size_t RUNNINGLIMIT = 8;                   // renders and impulse responses at once
inline constexpr std::size_t LISTLIMIT = 5000;                   // files listed

// A private directory (0700) under $TMPDIR, removed with everything in it.
// Its name carries the owner's pid ("vaultrine-studio.PID.XXXXXX") and the
// owner holds a lock on it, so that one left by a studio that was killed is
// removed by the next.
class privatedir {
public:
    privatedir();
    privatedir(const privatedir&) = delete;
    privatedir& operator=(const privatedir&) = delete;
    ~privatedir();
    const std::string& path() const { return path_; }
    void remove();

    // Removes the directories of owners that are gone; returns how many.
    static int removestale(const std::string& base);

private:
    std::string path_;
    int lock_ = -1;
};

// Where a render reads from: a file of DIR or an upload in the cache.
struct source {
    std::string name;   // as shown: the name in DIR, or the dropped file's
    std::string indir;  // set for a file of DIR
    std::string cached; // set for an upload: its path in the cache
};

enum class renderkind {
    render,  // into the cache
    save,    // into DIR
};

enum class renderstate { running, done, failed, stopped };

// As the API writes them: "render", "save"; "running", "done", ...
const char* nameof(renderkind k);
const char* nameof(renderstate s);

struct renderjob {
    std::string id;
    renderkind kind = renderkind::render;
    cli::request req;   // files are filled in when it runs; a save's is dropped when it ends (under m)
    source src;
    std::string target; // save: the name in DIR
    bool overwrite = false;
    std::string file;   // render: the result in the cache
    std::atomic<bool> stop{false};

    mutable std::mutex m;
    renderstate state = renderstate::running;
    double fraction = 0;
    std::string stage = "Starting";
    std::vector<std::string> notes;
    std::string error;
    int code = 0;
    cli::renderresult result;
    std::int64_t inputframes = 0;
    std::thread thread;

    json status() const;
};

class session {
public:
    session(const std::string& dir, std::string token);
    ~session();

    sandbox box;
    privatedir cache;
    const std::string token;
    int port = 0;
    std::atomic<bool> hurry{false};  // a second Ctrl-C: stop the workers at once

    source sourceof(const json& body) const;         // {"input": NAME} or {"upload": ID}
    source sourceof(const std::string& input, const std::string& upload) const;
    // An id and a fresh path in the cache for a dropped file.
    std::pair<std::string, std::string> newupload(const std::string& name);
    void keepupload(const std::string& id, const source& s);
    std::string cachefile(const std::string& stem);   // a fresh name in the cache

    // Starts a job in its own thread; refused (429) beyond RUNNINGLIMIT.
    std::shared_ptr<renderjob> start(std::unique_ptr<renderjob> job);
    // An impulse response drawn while it is held: counted with the renders.
    class impulseslot {
    public:
        explicit impulseslot(session& s);
        impulseslot(const impulseslot&) = delete;
        impulseslot& operator=(const impulseslot&) = delete;
        ~impulseslot();

    private:
        session& s_;
    };
    std::shared_ptr<renderjob> find(const std::string& id) const;
    std::vector<std::shared_ptr<renderjob>> all() const;

    // Ctrl-C: every running render asked to stop; then waits for them.
    void stopall();
    void joinall();

private:
    void execute(renderjob& job);
    std::size_t runninglocked() const;  // under m_

    mutable std::mutex m_;
    std::map<std::string, source> uploads_;
    std::map<std::string, std::shared_ptr<renderjob>> jobs_;
    std::vector<std::string> order_;
    std::atomic<long> counter_{0};
    std::size_t impulses_ = 0;
    bool closing_ = false;
};

// Opens a source for the engine: the descriptor (kept open while it runs) and
// the name the engine is given.
struct opened {
    fd file;
    std::string path;
};
opened opensource(const session& s, const source& src);

// The engine's messages name descriptors; the user knows the files.
std::string tidy(std::string text, const std::vector<std::pair<std::string, std::string>>& names);

}  // namespace vaultrine::studio
