"""Vaultrine's multi-tap echo, in the calling process.

An Echo is a network described as the vaultrine command's options describe
one (tap texts, a preset, the knobs), checked with the command's messages.
Its renders give the command's samples and bytes for the same options:

    import vaultrine
    echo = vaultrine.Echo(taps=["250ms:0.5:x", "1/4.:0.3"], bpm=96, feedback=30, damp=0.4)
    y = echo.process(x, 44100)          # int16, (frames + ring-out, channels)
    echo.render("in.flac", "out.flac")  # the command's bytes
    h = echo.impulse(44100)             # as --impulse gives it

A bad network, array or rate raises ValueError with the command's message; a
file that cannot be read or written raises OSError. What the command would
warn about (clipping, a tap past the end) comes as an EchoWarning. Renders
release the interpreter's lock: threads render at once.
"""

import os
import warnings

import numpy as np

from . import _core

__version__ = _core.__version__
__all__ = ["Echo", "EchoWarning", "Rendered", "random_echo", "__version__"]

# The network's knobs under their keyword, and the key the library knows
# each by (the command's preset keys).
_KNOBS = {
    "dry": "dry",
    "feedback": "feedback",
    "damp": "damp",
    "cross": "cross",
    "separate": "separate",
    "mono_to_stereo": "monotostereo",
    "dcdiv": "dcdiv",
    "bpm": "bpm",
    "ringout": "ringout",
    "channels": "channels",
}
_SETTINGS = ("taps", "preset", "tail", "dither") + tuple(_KNOBS)
_DTYPES = (np.dtype(np.int16), np.dtype(np.float32), np.dtype(np.float64))


class EchoWarning(UserWarning):
    """What the vaultrine command prints as a warning: clipping, a tap past the end."""


class Rendered(tuple):
    """A file render's facts: output, frames, channels, rate."""

    __slots__ = ()

    def __new__(cls, output, frames, channels, rate):
        return tuple.__new__(cls, (output, frames, channels, rate))

    output = property(lambda self: self[0], doc="the file written")
    frames = property(lambda self: self[1], doc="its frames, the ring-out's included")
    channels = property(lambda self: self[2], doc="its channels")
    rate = property(lambda self: self[3], doc="its rate in Hz")

    def __repr__(self):
        return "Rendered(output=%r, frames=%d, channels=%d, rate=%d)" % self

    def __reduce__(self):
        return (Rendered, tuple(self))


def _raised(failure, files=False):
    """The library's failure as the Python exception for its kind."""
    message, code = failure.args
    if code == 1 or (code in (2, 3) and not files):
        error = ValueError(message)
    elif code in (2, 3):
        error = OSError(message)
    else:
        error = RuntimeError(message)
    error.exit_code = code  # the command's exit code for the same failure
    return error


def _refused(message, code):
    """ValueError for a refusal of the package's own checks, with the exit
    code the command gives for the same fault (1: an option, 2: the input)."""
    error = ValueError(message)
    error.exit_code = code
    return error


def _told(notices, stacklevel=3):
    for line in notices:
        if line.startswith("warning: "):
            warnings.warn(line[len("warning: "):], EchoWarning, stacklevel=stacklevel)


def _threads(threads):
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise _refused("threads is a whole number, 1 or more, not %r" % (threads,), 1)
    if threads < 1:
        raise _refused("a render takes 1 thread or more, not %d" % threads, 1)
    return int(threads)


_INT_MAX = 2**31 - 1


def _rate(rate):
    # Range and message are the command's (the library checks them); here
    # only what cannot reach it as a C int, which goes as the largest one.
    if isinstance(rate, bool) or not isinstance(rate, (int, np.integer)):
        raise _refused("the rate is a whole number of Hz, not %r" % (rate,), 1)
    return int(max(min(int(rate), _INT_MAX), -_INT_MAX))


def _rated(failure, rate):
    """The failure, naming the rate as given where it went as the largest int."""
    message, code = failure.args
    if isinstance(rate, (int, np.integer)) and abs(int(rate)) > _INT_MAX:
        # The value sent with its sign, so that a negative one is not signed twice.
        sent = str(_rate(rate))
        if sent in message:
            failure.args = (message.replace(sent, str(int(rate))), code)
    return failure


def _samples(x):
    """x as (frames, channels), C-contiguous, in its own dtype; refused with a
    message that names what is wrong with it."""
    if not isinstance(x, np.ndarray):
        x = np.asarray(x)
    given = x.shape
    if not x.dtype.isnative:
        x = x.astype(x.dtype.newbyteorder("="))
    if x.dtype not in _DTYPES:
        raise _refused("samples are int16, float32 or float64, not %s" % x.dtype, 2)
    if x.ndim == 1:
        x = x[:, np.newaxis]
    elif x.ndim != 2:
        raise _refused("samples are (frames,) or (frames, channels), not an array of shape %s" % (x.shape,), 2)
    elif x.shape[1] > 2 and x.shape[0] <= 2:
        raise _refused(
            "samples of shape %s have their frames along the second axis: give (frames, channels), "
            "here %s (x.T)" % (x.shape, (x.shape[1], x.shape[0])), 2
        )
    if x.shape[0] == 0 or x.shape[1] == 0:
        raise _refused("the samples are empty (shape %s): there is nothing to echo" % (given,), 2)
    if x.dtype.kind == "f":
        finite = np.isfinite(x)
        if not finite.all():
            at = tuple(int(i) for i in np.argwhere(~finite)[0])
            raise _refused("samples must be finite: %s at frame %d, channel %d" % (x[at], at[0], at[1]), 2)
    return np.require(x, requirements="CA")


class Echo:
    """An echo network, in the vaultrine command's terms.

    Echo(taps=None, preset=None, *, bpm, feedback, damp, dry, cross,
         separate, mono_to_stereo, dcdiv, ringout, tail, channels, dither)

    taps      a tap text or a list of them, as --tap takes them: "250ms:0.5",
              "1/4.:0.3:x" (with a bpm), "250ms:0.5,310ms:0.4"; they replace
              the preset's taps
    preset    a built-in preset's name ("room", "canyon", ...) or a .json file
    bpm       the tempo of note-valued taps (--bpm)
    feedback  percent of the output fed back (--feedback)
    damp      the feedback's low-pass, 0..1 (--damp)
    dry       percent of the input in the output (--dry)
    cross     percent of each side's echo sent to the other (--cross)
    separate  True: stereo channels kept apart (--separate)
    mono_to_stereo  True: mono input to stereo through the worker's own
              layout (--mono-to-stereo), not as dual mono
    dcdiv     the DC blocker's divider (--dcdiv)
    ringout   False: the output ends where the input does (--no-ringout)
    tail      the ring-out's length after the input ("1.5s", "1/2") (--tail)
    channels  1 or 2: the output's (--mono, --stereo); unset, the input's
    dither    False: inputs finer than 16 bits are rounded (--no-dither)

    As on the command line the preset lies under everything else: knobs
    given here win over its values. Unset knobs keep the command's defaults.
    A bad value raises ValueError with the command's message.
    """

    def __init__(self, taps=None, preset=None, **settings):
        unknown = sorted(set(settings) - set(_SETTINGS))
        if unknown:
            raise TypeError("Echo() has no setting %s (it takes %s)" % (", ".join(unknown), ", ".join(_SETTINGS)))
        if taps is not None:
            settings["taps"] = [taps] if isinstance(taps, str) else list(taps)
        if preset is not None:
            settings["preset"] = os.fspath(preset)
        self._settings = {k: v for k, v in settings.items() if v is not None}
        self._network = self._build(self._settings)

    @staticmethod
    def _build(settings):
        net = _core.Network()
        try:
            if "preset" in settings:
                net.preset(settings["preset"])
            for text in settings.get("taps", ()):
                if not isinstance(text, str):
                    raise _refused("a tap is a text such as \"250ms:0.5\", not %r" % (text,), 1)
                net.tap(text)
            for name, key in _KNOBS.items():
                if name in settings:
                    value = settings[name]
                    if isinstance(value, str) or not np.isscalar(value):
                        raise _refused("%s is a number, not %r" % (name, value), 1)
                    net.set(key, float(value))
            if "tail" in settings:
                net.tail(str(settings["tail"]))
            if "dither" in settings:
                net.dither(bool(settings["dither"]))
            net.check()
        except _core.Failure as failure:
            raise _raised(failure) from None
        return net

    def _with(self, changes):
        unknown = sorted(set(changes) - set(_SETTINGS))
        if unknown:
            raise TypeError("no setting %s (an Echo takes %s)" % (", ".join(unknown), ", ".join(_SETTINGS)))
        if not changes:
            return self._network
        merged = dict(self._settings)
        merged.update(changes)
        if "taps" in changes and isinstance(changes["taps"], str):
            merged["taps"] = [changes["taps"]]
        return self._build({k: v for k, v in merged.items() if v is not None})

    @property
    def settings(self):
        """The settings this echo was made with, as keywords for Echo()."""
        return dict(self._settings)

    def __repr__(self):
        return "Echo(%s)" % ", ".join("%s=%r" % kv for kv in self._settings.items())

    def __eq__(self, other):
        return isinstance(other, Echo) and self._settings == other._settings

    def __hash__(self):
        return hash(repr(self))

    def __getstate__(self):
        return self._settings

    def __setstate__(self, settings):
        self._settings = dict(settings)
        self._network = self._build(self._settings)

    def process(self, x, rate, *, threads=1, **changes):
        """The echo of the samples x at rate Hz, as the command renders a file of them.

        x: int16 (full scale 32767), or float32 / float64 with full scale at
        +-1.0, shape (frames,) for mono or (frames, channels) with 1 or 2
        channels. Floats are reduced to 16 bits as the command reduces a float
        file (TPDF dither, or rounded with dither=False), so the float samples
        of a 24-bit or float file give the command's output for that file.
        NaN and infinities are refused (ValueError naming the first), as is an
        empty array or one with its frames along the second axis.

        Returns int16 of shape (frames + ring-out, output channels). Keywords
        after threads change the echo's settings for this call only (tail="2s",
        channels=2, dither=False, ...). threads: how many threads this render
        may take, the caller's included (1: the caller's alone).
        """
        try:
            done = None if changes else _core.process_ready(self._network, x, rate, threads)
            if done is None:
                net = self._with(changes)
                samples = _samples(x)
                threads = _threads(threads)
                done = _core.process(net, samples, _rate(rate), threads, "the input")
        except _core.Failure as failure:
            raise _raised(_rated(failure, rate)) from None
        y, notices = done
        _told(notices)
        return y

    def process_many(self, clips, rate, *, threads=1, **changes):
        """process() of each array in clips, all at rate Hz, on up to `threads`
        threads of the module's own: a list of the outputs, in order.

        The same samples as process() clip by clip, faster on many short
        clips than a pool of Python threads over process(), whose every call
        takes the interpreter's lock back. A clip that fails raises what its
        process() would (the first such clip's, named "clip N"); then none
        of the outputs is returned.
        """
        net = self._with(changes)
        arrays = []
        for i, x in enumerate(clips):
            try:
                arrays.append(_samples(x))
            except ValueError as e:
                raise _refused("clip %d: %s" % (i, e), getattr(e, "exit_code", 2)) from None
        try:
            done = _core.process_many(net, arrays, _rate(rate), _threads(threads))
        except _core.Failure as failure:
            raise _raised(_rated(failure, rate)) from None
        out = []
        for y, notices in done:
            _told(notices)
            out.append(y)
        return out

    def impulse(self, rate, length=None, *, threads=1, **changes):
        """The network's impulse response at rate Hz, as --impulse writes it.

        length: how long ("6s"), as --length; None: until it dies away.
        Mono or stereo as channels says (stereo when unset). int16, shape
        (frames, channels).
        """
        net = self._with(changes)
        try:
            h, notices = _core.impulse(net, _rate(rate), "" if length is None else str(length), _threads(threads))
        except _core.Failure as failure:
            raise _raised(_rated(failure, rate)) from None
        _told(notices)
        return h

    def render(self, input, output, *, threads=1, input_type=None, output_type=None, noclobber=False,
               strict=False, **changes):
        """INPUT into OUTPUT as `vaultrine [options] INPUT OUTPUT` writes it, byte for byte.

        OUTPUT's format comes from its extension, or output_type ("flac", as
        -t before OUTPUT); input_type names INPUT's where its data cannot tell.
        noclobber: an existing OUTPUT is refused (-n); strict: a damaged input
        is an error, not a warning (--strict). OUTPUT is put in place only
        once it is complete: a failure (OSError for a file, ValueError for the
        options) leaves it as it was and nothing behind.

        Returns Rendered(output, frames, channels, rate).
        """
        net = self._with(changes)
        input, output = os.fspath(input), os.fspath(output)
        try:
            frames, channels, rate, notices = _core.render(
                net, input, output, _threads(threads), input_type or "", output_type or "", bool(noclobber), bool(strict)
            )
        except _core.Failure as failure:
            raise _raised(failure, files=True) from None
        _told(notices)
        return Rendered(output, frames, channels, rate)


def random_echo(seed, *, taps=None, feedback=None, name="", fixed_taps=None, **settings):
    """An Echo drawn at random from ranges, as the command draws one per file.

    random_echo(seed, taps=["80ms..400ms:0.2..0.6"], feedback="0..50", name="clip.wav")

    taps      tap ranges, as --random-tap takes them: DELAY..DELAY[:GAIN..GAIN][:x]
              (times in ms, s or frames; either end may be one value)
    feedback  a range of whole percentages, as --random-feedback ("0..50")
    seed      a whole number from 0 to 2^53 - 1, as --seed
    fixed_taps  taps as Echo takes them (--tap), kept before the drawn ones
    name      the file's name (its directory aside): the command draws each
              file's network from the seed and the name alone, so the same
              seed, ranges and name give the network `vaultrine --seed SEED
              --random-tap ... NAME` renders NAME with
    settings  the rest of the network, as for Echo (preset, bpm, damp, ...);
              drawn taps replace the preset's, a drawn feedback wins over one
              given

    Same arguments, same network, on every machine. Returns an Echo whose
    settings hold what was drawn (taps as texts, feedback as a number).
    """
    if taps is None and feedback is None:
        raise _refused("random_echo draws from ranges: give taps=[\"80ms..400ms:0.2..0.6\"] or feedback=\"0..50\"", 1)
    if "taps" in settings:
        raise TypeError("random_echo draws its taps from the ranges in taps; give fixed ones as fixed_taps")
    ranges = [] if taps is None else [taps] if isinstance(taps, str) else list(taps)
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer, str)):
        raise _refused("--seed takes a whole number, not %r" % (seed,), 1)
    try:
        drawn, fb = _core.draw(str(seed), [str(t) for t in ranges], None if feedback is None else str(feedback),
                               os.path.basename(os.fspath(name)))
    except _core.Failure as failure:
        raise _raised(failure) from None
    fixed = [] if fixed_taps is None else [fixed_taps] if isinstance(fixed_taps, str) else list(fixed_taps)
    if fixed or drawn:
        settings["taps"] = fixed + list(drawn)
    if fb is not None:
        settings["feedback"] = fb
    return Echo(**settings)
