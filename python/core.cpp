// vaultrine._core: libvaultrine for Python. Arrays come checked and
// contiguous from the package's Python side (vaultrine/__init__.py), or pass
// the few checks of process_ready, which need no Python; here
// they are rendered with the interpreter's lock released, and failures leave
// as Failure with the command's message and exit code.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/failure.h"
#include "cli/knobs.h"
#include "cli/randomnetwork.h"
#include "lib/settings.h"
#include "vaultrine/vaultrine.hpp"

namespace py = pybind11;

namespace {

// Ctrl-C and the other signals Python handles, seen while a render runs on
// the main thread (the only one Python runs handlers on): now and then the
// render's progress takes the lock back to run them, and a handler that
// raises stops the render with its exception.
class signalwatch {
public:
    explicit signalwatch(bool main) : main_(main) {}
    void into(std::function<bool(double)>& progress) {
        if (!main_) return;
        progress = [this](double) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_ < std::chrono::milliseconds(20)) return true;
            last_ = now;
            py::gil_scoped_acquire locked;
            raised_ = PyErr_CheckSignals() != 0;
            return !raised_;
        };
    }
    // Called with the lock held, on the render's failure.
    void rethrow() const {
        if (raised_) throw py::error_already_set();
    }

private:
    bool main_;
    bool raised_ = false;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

bool onmainthread() {
    static const unsigned long mainident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return PyThread_get_thread_ident() == mainident;
}

// The storage of freed outputs, up to MOST bytes, for the next renders. A
// list of clips' outputs freed at once is given back to the system by the
// heap, and a render that takes new memory pays a fault a page (half the
// time of a short clip's render here); taken from here, it is memory the
// process already touched.
class outputpool {
public:
    static constexpr std::size_t MOST = std::size_t{64} << 20;

    static outputpool& shared() {
        static outputpool* const pool = [] {
            auto* p = new outputpool;  // never freed: arrays may be freed as the process ends
            pthread_atfork([] { shared().m_.lock(); }, [] { shared().m_.unlock(); }, [] { shared().m_.unlock(); });
            return p;
        }();
        return *pool;
    }

    // Storage for `samples`, of no more than a quarter more, or none: a
    // kept output holds all of its storage.
    std::vector<std::int16_t> take(std::size_t samples) {
        const std::lock_guard<std::mutex> hold(m_);
        const auto it = free_.lower_bound(samples);
        if (it == free_.end() || it->first > samples + samples / 4 + 4096) return {};
        std::vector<std::int16_t> v = std::move(it->second);
        bytes_ -= it->first * sizeof(std::int16_t);
        free_.erase(it);
        return v;
    }

    void give(std::vector<std::int16_t>&& v) {
        const std::size_t bytes = v.capacity() * sizeof(std::int16_t);
        const std::lock_guard<std::mutex> hold(m_);
        if (bytes == 0 || bytes_ + bytes > MOST) return;  // the caller's to free, after the lock
        bytes_ += bytes;
        free_.emplace(v.capacity(), std::move(v));
    }

private:
    std::mutex m_;
    std::multimap<std::size_t, std::vector<std::int16_t>> free_;  // by capacity, in samples
    std::size_t bytes_ = 0;
};

std::vector<std::int16_t> pooledoutput(std::size_t samples) {
    return outputpool::shared().take(samples);
}

// The samples move into the array: no copy of a render's output.
py::array_t<std::int16_t> arrayof(vaultrine::result& r) {
    auto* held = new std::vector<std::int16_t>(std::move(r.samples));
    py::capsule owner(held, [](void* p) {
        std::unique_ptr<std::vector<std::int16_t>> freed(static_cast<std::vector<std::int16_t>*>(p));
        outputpool::shared().give(std::move(*freed));
    });
    const auto frames = static_cast<py::ssize_t>(r.frames);
    const auto channels = static_cast<py::ssize_t>(r.channels);
    return py::array_t<std::int16_t>({frames, channels}, {channels * 2, py::ssize_t{2}}, held->data(), owner);
}

// What process returns: the output and its notices.
py::tuple outputof(vaultrine::result& r) { return py::make_tuple(arrayof(r), r.notices); }

// The array's samples as the library takes them: 'i' (int16), 'f'
// (float32), 'd' (float64), or 0 for any other dtype.
char kindof(const py::array& x) {
    return py::isinstance<py::array_t<std::int16_t>>(x) ? 'i'
           : py::isinstance<py::array_t<float>>(x)   ? 'f'
           : py::isinstance<py::array_t<double>>(x)  ? 'd'
                                                     : 0;
}

vaultrine::result renderkind(const vaultrine::network& n, char kind, const void* data, std::size_t frames, int channels,
                             int rate, const vaultrine::options& o) {
    if (kind == 'i') return vaultrine::render(n, static_cast<const std::int16_t*>(data), frames, channels, rate, o);
    if (kind == 'f') return vaultrine::render(n, static_cast<const float*>(data), frames, channels, rate, o);
    return vaultrine::render(n, static_cast<const double*>(data), frames, channels, rate, o);
}

// `render()` with the signals watched: a handler's exception, else the library's.
template <class body>
auto watched(body&& render) -> decltype(render(std::declval<signalwatch&>())) {
    signalwatch w(onmainthread());
    try {
        return render(w);
    } catch (const vaultrine::error&) {
        w.rethrow();
        throw;
    }
}

py::tuple process(const vaultrine::network& n, const py::array& x, int rate, int threads, const std::string& name) {
    if (x.ndim() != 2 || !(x.flags() & py::array::c_style)) throw py::value_error("samples must be a C-contiguous 2-D array");
    vaultrine::result r = watched([&](signalwatch& w) {
        vaultrine::options o;
        o.threads = threads;
        o.name = name;
        w.into(o.progress);
        const char kind = kindof(x);
        if (kind == 0) throw py::value_error("samples are int16, float32 or float64");
        const auto frames = static_cast<std::size_t>(x.shape(0));
        const auto channels = static_cast<int>(x.shape(1));
        py::gil_scoped_release unlocked;
        return renderkind(n, kind, x.data(), frames, channels, rate, o);
    });
    return outputof(r);
}

// process() of an array the package need not check: native int16, float32
// or float64, C-contiguous and aligned, of 1 or 2 channels and some frames,
// finite, with a rate and threads given as plain ints. The common call is
// then one step under the interpreter's lock: the part of it that a pool of
// Python threads over Echo.process takes in turn. Anything else gives None,
// and the package's checks run and say what is wrong.
py::object processready(const vaultrine::network& n, py::handle given, py::handle rate, py::handle threads) {
    if (!py::array::check_(given) || !PyLong_CheckExact(rate.ptr()) || !PyLong_CheckExact(threads.ptr())) {
        return py::none();
    }
    const auto x = py::reinterpret_borrow<py::array>(given);
    const int want = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if ((x.flags() & want) != want || x.size() == 0 || x.ndim() < 1 || x.ndim() > 2) return py::none();
    const py::ssize_t channels = x.ndim() == 2 ? x.shape(1) : 1;
    if (channels < 1 || channels > 2) return py::none();
    int overflow = 0;
    const long hz = PyLong_AsLongAndOverflow(rate.ptr(), &overflow);
    const long budget = overflow == 0 ? PyLong_AsLongAndOverflow(threads.ptr(), &overflow) : 0;
    if (overflow != 0 || hz < INT_MIN || hz > INT_MAX || budget < 1 || budget > INT_MAX) return py::none();
    const char kind = kindof(x);
    if (kind == 0) return py::none();
    const auto frames = static_cast<std::size_t>(x.shape(0));
    const void* data = x.data();
    std::optional<vaultrine::result> r;
    watched([&](signalwatch& w) {
        vaultrine::options o;
        o.threads = static_cast<int>(budget);
        w.into(o.progress);
        py::gil_scoped_release unlocked;
        const std::size_t count = frames * static_cast<std::size_t>(channels);
        const auto finite = [count](const auto* v) {
            for (std::size_t i = 0; i < count; ++i) {
                if (!std::isfinite(v[i])) return false;
            }
            return true;
        };
        const bool ready = kind == 'i'   ? true
                           : kind == 'f' ? finite(static_cast<const float*>(data))
                                         : finite(static_cast<const double*>(data));
        if (ready) r = renderkind(n, kind, data, frames, static_cast<int>(channels), static_cast<int>(hz), o);
        return 0;
    });
    if (!r) return py::none();
    return outputof(*r);
}

// Many clips on `threads` threads of this module's own, the lock released
// once for them all: what a pool of Python threads pays per call (its queue,
// the lock taken back after each render) is paid once.
py::list processmany(const vaultrine::network& n, const std::vector<py::array>& clips, int rate, int threads) {
    for (const py::array& x : clips) {
        if (x.ndim() != 2 || !(x.flags() & py::array::c_style)) throw py::value_error("samples must be C-contiguous 2-D arrays");
    }
    if (threads < 1) throw py::value_error("a render takes 1 thread or more, not " + std::to_string(threads));
    struct clip {
        const void* data;
        std::size_t frames;
        int channels;
        char kind;
    };
    std::vector<clip> in;
    for (const py::array& x : clips) {
        const char kind = kindof(x);
        if (kind == 0) throw py::value_error("samples are int16, float32 or float64");
        in.push_back({x.data(), static_cast<std::size_t>(x.shape(0)), static_cast<int>(x.shape(1)), kind});
    }
    std::vector<vaultrine::result> out(in.size());
    std::vector<std::exception_ptr> failed(in.size());
    // The caller's thread watches the signals; a handler's exception stops
    // every thread's render.
    signalwatch watch(onmainthread());
    std::function<bool(double)> onmain;
    watch.into(onmain);
    std::atomic<bool> stop{false};
    {
        py::gil_scoped_release unlocked;
        std::atomic<std::size_t> next{0};
        const auto work = [&](bool caller) {
            vaultrine::options o;
            o.progress = [&](double share) {
                if (stop.load(std::memory_order_relaxed)) return false;
                if (caller && onmain && !onmain(share)) stop = true;
                return !stop.load(std::memory_order_relaxed);
            };
            for (std::size_t i; !stop && (i = next++) < in.size();) {
                try {
                    const clip& c = in[i];
                    o.name = "clip " + std::to_string(i);
                    out[i] = renderkind(n, c.kind, c.data, c.frames, c.channels, rate, o);
                } catch (...) {
                    failed[i] = std::current_exception();
                }
            }
        };
        std::vector<std::thread> pool;
        const auto more = std::min<std::size_t>(static_cast<std::size_t>(threads), in.size());
        for (std::size_t t = 1; t < more; ++t) pool.emplace_back(work, false);
        work(true);
        for (std::thread& t : pool) t.join();
    }
    if (stop) watch.rethrow();
    // The first clip that failed, as a render of it alone would have.
    for (const std::exception_ptr& e : failed) {
        if (e) std::rethrow_exception(e);
    }
    py::list results;
    for (vaultrine::result& r : out) results.append(outputof(r));
    return results;
}

py::tuple impulse(const vaultrine::network& n, int rate, const std::string& length, int threads) {
    vaultrine::result r = watched([&](signalwatch& w) {
        vaultrine::options o;
        o.threads = threads;
        w.into(o.progress);
        py::gil_scoped_release unlocked;
        return vaultrine::impulse(n, rate, length, o);
    });
    return outputof(r);
}

py::tuple renderfile(const vaultrine::network& n, const std::string& input, const std::string& output, int threads,
                     const std::string& inputtype, const std::string& outputtype, bool noclobber, bool strict) {
    const vaultrine::result r = watched([&](signalwatch& w) {
        vaultrine::fileoptions o;
        o.threads = threads;
        o.inputtype = inputtype;
        o.outputtype = outputtype;
        o.noclobber = noclobber;
        o.strict = strict;
        w.into(o.progress);
        py::gil_scoped_release unlocked;
        return vaultrine::renderfile(n, input, output, o);
    });
    return py::make_tuple(r.frames, r.channels, r.rate, r.notices);
}

// The command's draw for a file of this name: the taps' texts and the
// feedback (None when it has no range), from ranges in the command's syntax.
py::tuple draw(const std::string& seed, const std::vector<std::string>& taps, const std::optional<std::string>& feedback,
               const std::string& name) {
    try {
        namespace cli = vaultrine::cli;
        const auto number = static_cast<std::uint64_t>(
            cli::parsenumber("--seed", seed, {"a whole number", 0, 9007199254740991.0, true}));
        cli::randomranges ranges;
        for (const std::string& t : taps) ranges.taps.push_back(cli::parsetaprange(t, "--random-tap"));
        if (feedback) {
            for (const cli::knob& k : cli::knobs()) {
                if (std::string_view(k.key) == "feedback") ranges.feedback = cli::parserange(*feedback, k.rule, "--random-feedback");
            }
        }
        const cli::network drawn = cli::drawnetwork(cli::network{}, ranges, number, name);
        std::vector<std::string> texts;
        for (const cli::tap& t : drawn.taps) texts.push_back(t.text);
        py::object fb = py::none();
        if (ranges.feedback) fb = py::int_(drawn.feedback);
        return py::make_tuple(texts, fb);
    } catch (const vaultrine::cli::failure& f) {
        throw vaultrine::error(f.code, f.what());
    }
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "libvaultrine's network and renders; the package vaultrine wraps them";
    m.attr("__version__") = VAULTRINE_VERSION;
    vaultrine::library::outputstorage = &pooledoutput;

    static py::exception<vaultrine::error> failure(m, "Failure");
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const vaultrine::error& e) {
            // (message, exit code), for the package to raise as the right kind.
            py::object type = failure;
            PyErr_SetObject(type.ptr(), py::make_tuple(e.what(), e.code()).ptr());
        }
    });

    py::class_<vaultrine::network>(m, "Network")
        .def(py::init<>())
        .def(py::init<const vaultrine::network&>())
        .def("preset", [](vaultrine::network& n, const std::string& name) { n.preset(name); })
        .def("tap", [](vaultrine::network& n, const std::string& text) { n.tap(text); })
        .def("set", [](vaultrine::network& n, const std::string& knob, double value) { n.set(knob, value); })
        .def("tail", [](vaultrine::network& n, const std::string& time) { n.tail(time); })
        .def("dither", [](vaultrine::network& n, bool on) { n.dither(on); })
        // The settings put together as a render puts them: an Echo holds
        // them all at once, so those that refuse each other are refused
        // when it is made, not at its first render.
        .def("check", [](const vaultrine::network& n) {
            vaultrine::library::translated([&] { vaultrine::library::requestof(n.settings()); });
        });

    m.def("process", &process, py::arg("network"), py::arg("samples"), py::arg("rate"), py::arg("threads"),
          py::arg("name"));
    m.def("process_ready", &processready, py::arg("network"), py::arg("samples"), py::arg("rate"),
          py::arg("threads"));
    m.def("process_many", &processmany, py::arg("network"), py::arg("clips"), py::arg("rate"), py::arg("threads"));
    m.def("impulse", &impulse, py::arg("network"), py::arg("rate"), py::arg("length"), py::arg("threads"));
    m.def("render", &renderfile, py::arg("network"), py::arg("input"), py::arg("output"), py::arg("threads"),
          py::arg("inputtype"), py::arg("outputtype"), py::arg("noclobber"), py::arg("strict"));
    m.def("draw", &draw, py::arg("seed"), py::arg("taps"), py::arg("feedback"), py::arg("name"));
}
