/*
 * Turns a batch's entries into JSON lines and puts them in a file through a product. The product
 * is opened when the manifest is made; write then builds the whole text, writes it, seals it at
 * its length and commits. A failed write throws before the commit. With no entries, an empty text
 * is sealed and committed.
 */
#include "cli/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/failure.h"
#include "cli/files.h"
#include "cli/presets.h"
#include "controller/controller.h"

namespace vaultrine::cli {

struct productfile {
    std::string path;
    controller::exchange x;  // the private directory, should the target be no regular file
    int spooldir = -1;
    std::optional<product> p;

    explicit productfile(const std::string& name) : path(name) {
        spooldir = ::open(x.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (spooldir < 0) throw failure(EXIT_OUTPUT, "cannot open the private directory " + x.dir().string());
        p.emplace(name, false, spooldir, [] { return true; });
    }
    ~productfile() {
        // The product was given this descriptor, so it must go first, while the descriptor is
        // still open.
        p.reset();
        if (spooldir >= 0) ::close(spooldir);
    }
};

std::string manifestline(const manifestentry& e) {
    nlohmann::ordered_json j;
    j["input"] = e.input;
    j["output"] = e.output;
    j["network"] = presetjson(e.net);
    j["frames"] = e.frames;
    j["ringout"] = e.ringout;
    j["clipped"] = e.clipped;
    j["wrapped"] = e.wrapped;
    j["status"] = e.status;
    j["code"] = e.code;
    j["message"] = e.message;
    j["warnings"] = e.warnings;
    // The -1 keeps the JSON on one line; the default error handler would throw on invalid UTF-8.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

manifest::manifest(const std::string& path) : f_(std::make_unique<productfile>(path)) {}

manifest::~manifest() = default;

void manifest::write(const std::vector<manifestentry>& entries) {
    std::string text;
    for (const manifestentry& e : entries) text += manifestline(e);
    product& p = *f_->p;
    // A pipe, for instance, refuses pwrite, so such a target gets plain writes in order.
    const bool inorder = p.direct() && !p.seekable();
    for (std::size_t at = 0; at < text.size();) {
        const off_t where = p.base() + static_cast<off_t>(at);
        const ssize_t put = inorder ? ::write(p.fd(), text.data() + at, text.size() - at)
                                    : ::pwrite(p.fd(), text.data() + at, text.size() - at, where);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A return of 0 sets no errno, so it is reported as a full disk.
            throw failure(EXIT_OUTPUT, "cannot write " + f_->path + ": " + std::strerror(put < 0 ? errno : ENOSPC));
        }
        at += static_cast<std::size_t>(put);
    }
    p.seal(static_cast<off_t>(text.size()));
    p.commit();
}

}  // namespace vaultrine::cli
