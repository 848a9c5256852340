// Vaultrine Studio: the page. It keeps the echo network in the command's own
// terms (tap texts, percents, factors) and leaves every computation that
// decides the sound to the server, which runs the command's engine.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);

// ---- the API -------------------------------------------------------------

async function api(path, body) {
  const init = { headers: { 'X-Vaultrine-Token': token } };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const j = await res.json().catch(() => ({ error: 'the studio answered ' + res.status }));
  if (!res.ok) throw new Error(j.error || 'the studio answered ' + res.status);
  return j;
}
const withtoken = (path) => path + (path.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);

function toast(text, ok) {
  const t = $('toast');
  t.textContent = text;
  t.className = 'toast on' + (ok ? ' ok' : '');
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => { t.className = 'toast'; }, ok ? 2500 : 6000);
}

// ---- numbers in the user's units ----------------------------------------

const trim = (x, digits) => {
  const s = Number(x).toFixed(digits);
  return s.includes('.') ? s.replace(/0+$/, '').replace(/\.$/, '') : s;
};
const dbtext = (g) => (g === 0 ? '-inf dB' : (20 * Math.log10(Math.abs(g))).toFixed(1) + ' dB');
function clock(seconds) {
  const m = Math.floor(seconds / 60);
  const s = seconds - 60 * m;
  return m + ':' + (s < 10 ? '0' : '') + s.toFixed(3);
}
const seconds = (s) => (s < 1 ? trim(s * 1000, 1) + ' ms' : trim(s, 3) + ' s');
// "1 sample", "2 samples".
const counted = (n, word) => n + ' ' + word + (n === 1 ? '' : 's');
const gcd = (a, b) => (b ? gcd(b, a % b) : a);
// k steps of a grid of note values ("1/8", "1/8.", "1/16t"), reduced as a
// musician writes it: 2/8 is 1/4.
function notesteps(k, grid) {
  const m = /^1\/(\d+)([.t]?)$/.exec(grid);
  const d = gcd(k, Number(m[1]));
  return k / d + '/' + Number(m[1]) / d + m[2];
}

// ---- the network ---------------------------------------------------------

// A side of a tap: its delay as written ("250ms", "1/8.", "4410f", "1.5s"),
// its gain factor, whether it crosses to the other channel.
const state = {
  taps: [],
  selected: -1,
  rate: 44100,
  channels: 2,
  source: null,      // {input} or {upload}, with name and info
  shape: null,       // the original's shape
  result: null,      // the finished render's status
  resultshape: null,
  impulse: null,
  presets: [],
  formats: [],
  knobs: [],         // the network's knobs, as the server describes them
  render: null,      // the running render's id
};

function notelength(text) {
  // In whole notes, as the command reads it.
  const m = /^(\d+)\/(\d+)([.t]?)$/.exec(text);
  if (!m) return null;
  const factor = m[3] === '.' ? 1.5 : m[3] === 't' ? 2 / 3 : 1;
  return (Number(m[1]) / Number(m[2])) * factor;
}

function delayms(text) {
  const note = notelength(text);
  if (note !== null) return (note * 4 * 60000) / bpm();
  if (text.endsWith('ms')) return Number(text.slice(0, -2));
  if (text.endsWith('s')) return Number(text.slice(0, -1)) * 1000;
  if (text.endsWith('f')) return (Number(text.slice(0, -1)) / state.rate) * 1000;
  return NaN;
}

function parseside(text) {
  const parts = text.split(':');
  const side = { delay: parts[0], gain: 0.5, cross: false };
  for (const p of parts.slice(1)) {
    if (p === 'x') side.cross = true;
    else side.gain = Number(p);
  }
  return side;
}

function parsetap(text) {
  const comma = text.indexOf(',');
  if (comma < 0) {
    const s = parseside(text);
    return { left: s, right: { ...s }, linked: true };
  }
  return { left: parseside(text.slice(0, comma)), right: parseside(text.slice(comma + 1)), linked: false };
}

const sidetext = (s) => s.delay + ':' + trim(s.gain, 4) + (s.cross ? ':x' : '');
const sameside = (a, b) => a.delay === b.delay && a.gain === b.gain && a.cross === b.cross;
function taptext(t) {
  if (t.linked || sameside(t.left, t.right)) return sidetext(t.left);
  return sidetext(t.left) + ',' + sidetext(t.right);
}

const bpm = () => Number($('bpm').value) || 120;
const stereo = () => {
  const c = Number($('channels').value);
  return c === 0 ? state.channels === 2 : c === 2;
};

// The knobs the page has an input for (its id is the preset key). The tempo
// is the timeline's: it counts only for note values, as on the command line.
const pageknobs = () => state.knobs.filter((k) => k.key !== 'bpm' && $(k.key));

// A knob's value in the preset file format; a knob without a default is
// left out while unset (the output's channels, 0: as the input).
function knobvalue(k) {
  const el = $(k.key);
  if (el.type === 'checkbox') return el.checked;
  const v = Number(el.value);
  return k.default === null && v === 0 ? undefined : v;
}

// The network in the preset file format, which the server parses as the
// command parses a preset.
// The wet level scales every tap's gain, as a delay's mix control does; the
// taps keep their own levels against each other.
const wet = () => {
  const v = Number($('wet').value);
  return Number.isFinite(v) ? v / 100 : 1;
};
function wettap(t) {
  const w = wet();
  if (w === 1) return t;
  const scaled = (s) => ({ ...s, gain: Number(trim(s.gain * w, 4)) });
  return { left: scaled(t.left), right: scaled(t.right), linked: t.linked };
}

function network() {
  const n = { taps: state.taps.map((t) => taptext(wettap(t))) };
  for (const k of pageknobs()) {
    const v = knobvalue(k);
    if (v !== undefined) n[k.key] = v;
  }
  if (state.taps.some((t) => notelength(t.left.delay) !== null || notelength(t.right.delay) !== null)) {
    n.bpm = bpm();
  }
  return n;
}

function applynetwork(n) {
  // Over the command's defaults, as a preset applies; its taps at their level.
  $('wet').value = '100';
  timeline.zoomed = false;
  $('fit').hidden = true;
  for (const k of pageknobs()) {
    const el = $(k.key);
    const v = n[k.key] ?? k.default;
    if (el.type === 'checkbox') el.checked = !!v;
    else el.value = String(v ?? 0);
  }
  if (n.bpm) $('bpm').value = n.bpm;
  state.taps = (n.taps || []).map(parsetap);
  state.selected = state.taps.length ? 0 : -1;
  changed();
}

function commandline() {
  return commandwords().map((w) => w.join(' ')).join(' ');
}

// The command's words, an option with its value as one group: the box
// breaks a long line between them, never inside one.
function commandwords() {
  const n = network();
  const words = [['vaultrine']];
  const push = (...group) => words.push(group);
  for (const t of n.taps) push('--tap', t);
  if (n.bpm !== undefined) push('--bpm', trim(n.bpm, 3));
  // Each knob that is not as it would be without it: its option and value,
  // or the switch that sets it.
  for (const k of pageknobs()) {
    const v = n[k.key];
    if (v === undefined || v === k.default) continue;
    if (k.option) {
      push(k.option, String(v));
    } else {
      const sw = (k.switches || []).find((s) => s.value === v);
      if (sw) push(sw.option);
    }
  }
  if (!$('dither').checked) push('--no-dither');
  const input = state.source ? state.source.name : 'INPUT';
  const quote = (w) => (/^[\w@%+=:,./-]+$/.test(w) ? w : "'" + w.replace(/'/g, "'\\''") + "'");
  push(quote(input));
  push(quote(outputname() + '.' + $('saveformat').value));
  return words;
}

function showcommand() {
  const box = $('command');
  box.textContent = '';
  commandwords().forEach((group, i) => {
    if (i) box.append(' ');
    const span = document.createElement('span');
    span.textContent = group.join(' ');
    box.append(span);
  });
}

function outputname() {
  if ($('savename').value.trim()) return $('savename').value.trim();
  if (!state.source) return 'OUTPUT';
  const base = state.source.name.replace(/^.*\//, '').replace(/\.[^.]*$/, '');
  return base + '-echo';
}

// Every edit lands here: the inspector, the drawing, the impulse response.
function changed() {
  // One input channel of two takes the burst alone; a mono input has one.
  if (state.channels !== 2) $('burst').value = 'both';
  $('burst').disabled = state.channels !== 2;
  // --cross mixes the two channels of the output: none in mono.
  $('cross').disabled = !stereo();
  $('cross').title = stereo() ? 'how much of each channel goes into the other' : 'the output is mono: nothing to cross';
  renderinspector();
  drawtimeline();
  showcommand();
  impulse.request();
}

// ---- canvases ------------------------------------------------------------

function fit(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(100, Math.round(canvas.clientWidth));
  const h = Number(canvas.getAttribute('height'));
  if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
    canvas.style.height = h + 'px';
  }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  return { g, w, h };
}

const colors = {
  left: '#4fb3ff', right: '#ffb347', grid: '#262b33', beat: '#323946', axis: '#3a414d', text: '#8a93a3',
  wave: '#6c7a90', result: '#5fd38d', head: '#ffffff', mark: '#ff6b9a',
};

// Seconds-to-pixels of one drawing; axis ticks in s or ms.
function timeaxis(g, w, h, span, left) {
  const steps = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300, 600];
  const step = steps.find((s) => (span / s) * 1 < (w - left) / 70) || 600;
  g.fillStyle = colors.text;
  g.font = '10px system-ui, sans-serif';
  g.textBaseline = 'bottom';
  for (let t = 0; t <= span + 1e-9; t += step) {
    const x = left + (t / span) * (w - left);
    g.fillStyle = colors.grid;
    g.fillRect(Math.round(x), 0, 1, h - 12);
    g.fillStyle = colors.text;
    g.fillText(step < 1 ? trim(t * 1000, 0) + ' ms' : trim(t, 1) + ' s', x + 3, h - 1);
  }
}

// A shape from the server: per channel, the lowest and highest of each column.
function drawshape(canvas, shape, color, marks, span, db) {
  const { g, w, h } = fit(canvas);
  g.clearRect(0, 0, w, h);
  if (!shape) {
    g.fillStyle = colors.text;
    g.font = '12px system-ui, sans-serif';
    g.fillText('nothing yet', 12, 22);
    return;
  }
  const length = shape.frames / shape.rate;
  span = span || length || 1;
  const lanes = shape.channels;
  const laneh = (h - 14) / lanes;
  timeaxis(g, w, h, span, 0);
  for (let c = 0; c < lanes; c++) {
    const mid = c * laneh + laneh / 2;
    g.fillStyle = colors.axis;
    g.fillRect(0, Math.round(db ? (c + 1) * laneh - 2 : mid), w, 1);
    g.fillStyle = color;
    const cols = shape.columns;
    const scale = laneh / 2 - 2;
    const width = (length / span) * w;
    const bottom = (c + 1) * laneh - 2;
    if (db) {
      // Levels from -60 dBFS (the lane's foot) to 0 dBFS (its top), with guides.
      g.fillStyle = colors.grid;
      for (const level of [-20, -40]) g.fillRect(0, Math.round(bottom - (1 + level / 60) * (laneh - 4)), w, 1);
      g.fillStyle = colors.text;
      g.font = '9px system-ui, sans-serif';
      g.textBaseline = 'middle';
      for (const level of [-20, -40]) g.fillText(level + ' dB', w - 34, bottom - (1 + level / 60) * (laneh - 4) - 6);
      g.fillStyle = color;
    }
    for (let x = 0; x < Math.ceil(width); x++) {
      const i0 = Math.floor((x / width) * cols);
      const i1 = Math.max(i0 + 1, Math.floor(((x + 1) / width) * cols));
      let lo = 0;
      let hi = 0;
      for (let i = i0; i < i1 && i < cols; i++) {
        lo = Math.min(lo, shape.low[c][i]);
        hi = Math.max(hi, shape.high[c][i]);
      }
      if (db) {
        const a = Math.max(-lo, hi);
        const level = a > 0 ? Math.max(0, 1 + (20 * Math.log10(a)) / 60) : 0;
        if (level > 0) g.fillRect(x, bottom - level * (laneh - 4), 1, level * (laneh - 4));
        continue;
      }
      const y0 = mid - hi * scale;
      const y1 = mid - lo * scale;
      g.fillRect(x, y0, 1, Math.max(1, y1 - y0));
    }
    if (lanes === 2) {
      g.fillStyle = c === 0 ? colors.left : colors.right;
      g.font = '10px system-ui, sans-serif';
      g.textBaseline = 'top';
      g.fillText(c === 0 ? 'L' : 'R', 4, c * laneh + 3);
    }
  }
  for (const m of marks || []) {
    const x = (m.time / span) * w;
    const lane = lanes === 2 ? m.lands : 0;
    g.strokeStyle = colors.mark;
    g.setLineDash([3, 3]);
    g.beginPath();
    g.moveTo(x + 0.5, lane * laneh);
    g.lineTo(x + 0.5, (lane + 1) * laneh);
    g.stroke();
    g.setLineDash([]);
    g.fillStyle = colors.mark;
    g.font = '10px system-ui, sans-serif';
    g.textBaseline = 'top';
    g.fillText(String(m.tap + 1), x + 3, lane * laneh + 2);
  }
}

// ---- the tap timeline ----------------------------------------------------

const timeline = {
  span: 1, // seconds shown
  start: 0, // seconds at the left edge
  full: 1, // the span that shows every tap
  zoomed: false,
  gainview: 1,
  dragging: null,
  left: 28,
};

function lanesof() {
  return stereo() ? ['left', 'right'] : ['left'];
}

function laneheight(h) {
  return (h - 16) / lanesof().length;
}

function updatespan() {
  let longest = 0;
  let most = 1;
  for (const t of state.taps) {
    for (const s of [t.left, t.right]) {
      longest = Math.max(longest, delayms(s.delay) / 1000 || 0);
      most = Math.max(most, Math.abs(s.gain));
    }
  }
  timeline.full = Math.max(0.5, Math.ceil((longest * 1.25) / 0.25) * 0.25);
  if (!timeline.zoomed) {
    timeline.start = 0;
    timeline.span = timeline.full;
  }
  timeline.gainview = Math.min(100, Math.ceil(most * 4) / 4);
}

// Where the handle of one side of a tap is drawn.
function handleof(i, side, w, h) {
  const t = state.taps[i];
  const s = t[side];
  const lanes = lanesof();
  const lane = Math.max(0, lanes.indexOf(side));
  const lh = laneheight(h);
  const mid = lane * lh + lh / 2;
  const x = timeline.left + ((delayms(s.delay) / 1000 - timeline.start) / timeline.span) * (w - timeline.left - 8);
  const y = mid - (s.gain / timeline.gainview) * (lh / 2 - 10);
  return { x, y, mid, lane };
}

function drawtimeline() {
  const canvas = $('timeline');
  const { g, w, h } = fit(canvas);
  if (!timeline.dragging) updatespan();
  g.clearRect(0, 0, w, h);
  const lanes = lanesof();
  const lh = laneheight(h);
  const inner = w - timeline.left - 8;
  const xof = (sec) => timeline.left + ((sec - timeline.start) / timeline.span) * inner;
  const end = timeline.start + timeline.span;
  // The tempo grid, beats stronger.
  const grid = $('grid').value;
  timeline.gridlabels = [];
  if (grid) {
    const step = (notelength(grid) * 4 * 60) / bpm();
    const beat = 60 / bpm();
    // Its lines are named by the note values a snap writes, as many as fit.
    const every = Math.max(1, Math.ceil(34 / ((step / timeline.span) * inner)));
    g.font = '9px system-ui, sans-serif';
    g.textBaseline = 'top';
    const first = Math.ceil(timeline.start / step - 1e-9);
    for (let k = first, t = k * step; t <= end + 1e-9 && k < first + 4000; k++, t = k * step) {
      const onbeat = Math.abs(t / beat - Math.round(t / beat)) < 1e-6;
      g.fillStyle = onbeat ? colors.beat : colors.grid;
      g.fillRect(Math.round(xof(t)), 0, 1, h - 14);
      if (k > 0 && k % every === 0 && xof(t) + 3 + g.measureText(notesteps(k, grid)).width <= w) {
        g.fillStyle = colors.text;
        g.fillText(notesteps(k, grid), xof(t) + 3, 2);
        timeline.gridlabels.push(notesteps(k, grid));
      }
    }
  }
  g.font = '10px system-ui, sans-serif';
  g.textBaseline = 'bottom';
  const steps = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.25, 0.5, 1, 2, 5, 10];
  const step = steps.find((s) => timeline.span / s < inner / 70) || 10;
  for (let k = Math.ceil(timeline.start / step - 1e-9), t = k * step; t <= end + 1e-9; k++, t = k * step) {
    g.fillStyle = colors.text;
    g.fillText(trim(t * 1000, step < 0.01 ? 1 : 0) + ' ms', xof(t) + 3, h - 1);
    if (!grid) {
      g.fillStyle = colors.grid;
      g.fillRect(Math.round(xof(t)), 0, 1, h - 14);
    }
  }
  lanes.forEach((side, lane) => {
    const mid = lane * lh + lh / 2;
    g.fillStyle = colors.axis;
    g.fillRect(timeline.left, Math.round(mid), inner, 1);
    g.fillStyle = side === 'left' ? colors.left : colors.right;
    g.textBaseline = 'middle';
    g.fillText(lanes.length === 1 ? 'M' : side === 'left' ? 'L' : 'R', 6, mid);
    g.fillStyle = colors.text;
    g.textBaseline = 'top';
    g.fillText('+' + trim(timeline.gainview, 2), 4, lane * lh + 4);
    g.textBaseline = 'bottom';
    g.fillText('\u2212' + trim(timeline.gainview, 2), 4, (lane + 1) * lh - 3);
    if (lane > 0) {
      g.fillStyle = colors.axis;
      g.fillRect(0, Math.round(lane * lh), w, 1);
    }
  });
  state.taps.forEach((t, i) => {
    for (const side of lanes) {
      const s = t[side];
      const p = handleof(i, side, w, h);
      if (p.x < timeline.left - 1 || p.x > w - 7) continue;
      const color = side === 'left' ? colors.left : colors.right;
      const chosen = i === state.selected;
      g.strokeStyle = color;
      g.lineWidth = chosen ? 2 : 1.2;
      g.beginPath();
      g.moveTo(p.x, p.mid);
      g.lineTo(p.x, p.y);
      g.stroke();
      if (s.cross && lanes.length === 2) {
        // The echo lands on the other channel: an arrow into its lane.
        const other = p.lane === 0 ? 1 : 0;
        const to = other * lh + lh / 2;
        g.setLineDash([4, 3]);
        g.beginPath();
        g.moveTo(p.x, p.y);
        g.lineTo(p.x + 14, to);
        g.stroke();
        g.setLineDash([]);
      }
      g.fillStyle = chosen ? '#ffffff' : color;
      g.beginPath();
      g.arc(p.x, p.y, chosen ? 6 : 5, 0, 2 * Math.PI);
      g.fill();
      g.lineWidth = 1;
      g.fillStyle = colors.text;
      g.textBaseline = 'bottom';
      const label = String(i + 1) + (s.cross ? ' \u00d7' : '');
      g.fillText(label, p.x + 8, p.y - 3);
    }
  });
}

function hit(x, y) {
  const canvas = $('timeline');
  const w = canvas.clientWidth;
  const h = Number(canvas.getAttribute('height'));
  let best = null;
  state.taps.forEach((t, i) => {
    for (const side of lanesof()) {
      const p = handleof(i, side, w, h);
      if (p.x < timeline.left - 1 || p.x > w - 7) continue;
      const d = Math.hypot(p.x - x, p.y - y);
      if (d < 12 && (!best || d < best.d)) best = { i, side, d };
    }
  });
  return best;
}

// The delay and gain a point of the timeline stands for, snapped when asked.
function pointvalue(x, y, lane) {
  const canvas = $('timeline');
  const w = canvas.clientWidth;
  const h = Number(canvas.getAttribute('height'));
  const lh = laneheight(h);
  const inner = w - timeline.left - 8;
  const sec = Math.max(0, timeline.start + ((x - timeline.left) / inner) * timeline.span);
  const mid = lane * lh + lh / 2;
  let gain = ((mid - y) / (lh / 2 - 10)) * timeline.gainview;
  gain = Math.max(-timeline.gainview, Math.min(timeline.gainview, Math.round(gain * 100) / 100));
  const grid = $('grid').value;
  let delay = trim(sec * 1000, 1) + 'ms';
  if (grid && $('snap').checked) {
    const stepsec = (notelength(grid) * 4 * 60) / bpm();
    delay = notesteps(Math.max(1, Math.round(sec / stepsec)), grid);
  }
  return { delay, gain };
}

function setupTimeline() {
  const canvas = $('timeline');
  const local = (e) => {
    const r = canvas.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  canvas.addEventListener('mousedown', (e) => {
    const p = local(e);
    const found = hit(p.x, p.y);
    if (found) {
      state.selected = found.i;
      timeline.dragging = found;
      drawtimeline();
      renderinspector();
    }
  });
  window.addEventListener('mousemove', (e) => {
    if (!timeline.dragging) return;
    const p = local(e);
    const d = timeline.dragging;
    const t = state.taps[d.i];
    const lane = Math.max(0, lanesof().indexOf(d.side));
    const v = pointvalue(p.x, p.y, lane);
    const sides = t.linked ? ['left', 'right'] : [d.side];
    for (const s of sides) {
      t[s].delay = v.delay;
      t[s].gain = v.gain;
    }
    changed();
  });
  window.addEventListener('mouseup', () => {
    if (!timeline.dragging) return;
    timeline.dragging = null;
    changed();
  });
  // The wheel zooms the time axis about the cursor, down to 20 ms across, so
  // that taps crowded together can be told apart and taken one by one.
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const p = local(e);
    const inner = canvas.clientWidth - timeline.left - 8;
    const at = timeline.start + Math.max(0, Math.min(1, (p.x - timeline.left) / inner)) * timeline.span;
    const span = Math.max(0.02, Math.min(timeline.full, timeline.span * (e.deltaY < 0 ? 0.8 : 1.25)));
    zoom(at - ((at - timeline.start) * span) / timeline.span, span);
  }, { passive: false });
  canvas.addEventListener('dblclick', (e) => {
    const p = local(e);
    if (hit(p.x, p.y)) return;
    const h = Number(canvas.getAttribute('height'));
    const lane = Math.min(lanesof().length - 1, Math.floor(p.y / laneheight(h)));
    const v = pointvalue(p.x, p.y, lane);
    addtap(v.delay, v.gain || 0.5);
  });
}

// Shows `span` seconds from `start`; the whole span ends the zoom.
function zoom(start, span) {
  timeline.zoomed = span < timeline.full - 1e-9;
  timeline.span = timeline.zoomed ? span : timeline.full;
  timeline.start = timeline.zoomed ? Math.max(0, Math.min(timeline.full - span, start)) : 0;
  $('fit').hidden = !timeline.zoomed;
  drawtimeline();
}

function addtap(delay, gain) {
  if (!delay) {
    let longest = 0;
    for (const t of state.taps) longest = Math.max(longest, delayms(t.left.delay), delayms(t.right.delay));
    delay = trim(longest + 250, 1) + 'ms';
    if ($('grid').value && $('snap').checked) {
      const stepms = (notelength($('grid').value) * 4 * 60000) / bpm();
      delay = notesteps(Math.max(1, Math.round((longest + 250) / stepms)), $('grid').value);
    }
  }
  const side = { delay, gain: gain ?? 0.5, cross: false };
  state.taps.push({ left: side, right: { ...side }, linked: true });
  state.selected = state.taps.length - 1;
  changed();
}

// The selected tap's numbers, in ms and gain factors; editable.
function renderinspector() {
  const box = $('inspector');
  box.textContent = '';
  const t = state.taps[state.selected];
  if (!t) {
    box.textContent = state.taps.length ? 'select a tap to edit it' : 'no taps: add one, or double-click the timeline';
    return;
  }
  const head = document.createElement('b');
  head.textContent = 'tap ' + (state.selected + 1);
  box.append(head);
  const sides = stereo() ? ['left', 'right'] : ['left'];
  for (const side of sides) {
    const s = t[side];
    const div = document.createElement('div');
    div.className = 'side ' + side;
    const tag = document.createElement('b');
    tag.textContent = sides.length === 1 ? 'M' : side === 'left' ? 'L' : 'R';
    const delay = document.createElement('input');
    delay.type = 'text';
    delay.value = s.delay;
    delay.style.width = '86px';
    delay.title = 'delay: 250ms, 1.5s, 4410f or a note value 1/8, 1/4., 1/8t';
    delay.dataset.field = side + '-delay';
    const ms = document.createElement('span');
    ms.textContent = '= ' + trim(delayms(s.delay), 2) + ' ms';
    const gain = document.createElement('input');
    gain.type = 'number';
    gain.step = '0.05';
    gain.min = '-100';
    gain.max = '100';
    gain.value = trim(s.gain, 4);
    gain.dataset.field = side + '-gain';
    gain.title = 'gain factor (negative inverts)';
    const db = document.createElement('span');
    db.textContent = '(' + dbtext(s.gain) + ')';
    const cross = document.createElement('label');
    const box2 = document.createElement('input');
    box2.type = 'checkbox';
    box2.checked = s.cross;
    box2.dataset.field = side + '-cross';
    cross.append(box2, ' x');
    cross.title = 'the echo lands on the other channel';
    const apply = () => {
      const targets = t.linked ? ['left', 'right'] : [side];
      const typed = delay.value.trim();
      if (!Number.isFinite(delayms(typed))) {
        delayhint(delay, typed);
        return;
      }
      for (const k of targets) {
        t[k].delay = typed;
        if (gain.value !== '' && Number.isFinite(Number(gain.value))) t[k].gain = Number(gain.value);
        t[k].cross = box2.checked;
      }
      changed();
    };
    delay.addEventListener('change', apply);
    gain.addEventListener('change', apply);
    box2.addEventListener('change', apply);
    div.append(tag, delay, ms, 'gain', gain, db);
    if (sides.length === 2) div.append(cross);
    box.append(div);
  }
  if (sides.length === 2) {
    const link = document.createElement('label');
    const l = document.createElement('input');
    l.type = 'checkbox';
    l.checked = t.linked;
    l.dataset.field = 'linked';
    l.addEventListener('change', () => {
      t.linked = l.checked;
      if (t.linked) t.right = { ...t.left };
      changed();
    });
    link.append(l, ' both channels alike');
    box.append(link);
  }
  const text = document.createElement('span');
  text.className = 'text';
  text.textContent = '--tap ' + taptext(wettap(t));
  box.append(text);
  const hint = document.createElement('div');
  hint.id = 'delayhint';
  hint.className = 'hint error';
  box.append(hint);
}

// A delay the page cannot read gets the command's own words for that text
// ("'250' is a time without a unit: did you mean 250ms?"), from the server,
// which parses taps as the command does; the typed text stays to be mended.
async function delayhint(input, typed) {
  input.classList.add('bad');
  let text = 'give a delay as 250ms, 1.5s, 4410f or a note value such as 1/8, 1/4. or 1/8t';
  try {
    await api('/api/impulse', { network: { taps: [typed] }, columns: 1 });
  } catch (e) {
    text = e.message.replace(/^network:\d+: "taps": /, '');
  }
  if (!input.isConnected) return;
  $('delayhint').textContent = text;
  input.title = text;
}

// ---- the impulse response, redrawn as the network changes ----------------

// One request in flight at a time; edits meanwhile coalesce into the next.
const impulse = {
  busy: false,
  again: false,
  since: 0, // when the oldest edit not yet drawn was made
  times: [], // [{ms, longest}] for every redraw
  async request() {
    if (!this.since) this.since = performance.now();
    if (this.busy) {
      this.again = true;
      return;
    }
    const n = network();
    const w = Math.round($('impulse').clientWidth) || 800;
    // Laid out as the render of the source would be, with its warnings.
    const body = { network: n, columns: Math.min(16384, w * 2) };
    if (state.source && state.source.upload) body.upload = state.source.upload;
    else if (state.source) body.input = state.source.input;
    else Object.assign(body, { rate: state.rate, channels: state.channels });
    if ($('burst').value !== 'both') body.burst = $('burst').value;
    const key = JSON.stringify(body);
    this.again = false;
    if (key === this.lastkey) {
      this.since = 0; // drawn already, or on its way
      return;
    }
    this.lastkey = key;
    this.busy = true;
    this.again = false;
    const started = this.since;
    this.since = 0;
    let longest = 0;
    for (const t of state.taps) longest = Math.max(longest, delayms(t.left.delay), delayms(t.right.delay));
    try {
      if (!n.taps.length) throw new Error('no taps');
      const asked = performance.now();
      const ir = await api('/api/impulse', body);
      const answered = performance.now();
      state.impulse = ir;
      drawimpulse();
      const ms = performance.now() - started;
      this.times.push({ ms, longest, server: ir.elapsed * 1000, fetch: answered - asked,
        draw: performance.now() - answered, queued: asked - started });
      const clip = ir.outputclipped ? ', ' + counted(ir.outputclipped, 'sample') + ' at full scale' : '';
      $('irinfo').textContent = seconds(ir.length) + ' at ' + ir.rate + ' Hz, ' +
        (ir.channels === 2 ? 'stereo' : 'mono') + ', block ' + counted(ir.block, 'frame') + clip +
        ' \u2014 redrawn in ' + ms.toFixed(0) + ' ms';
      // The command's warnings about this network (wrap-around, clipping, ...).
      shownotes($('irnotes'), ir.notes);
      this.drawnat = performance.now();
      document.body.dataset.impulse = String(this.times.length);
    } catch (e) {
      this.lastkey = null;
      state.impulse = null;
      drawshape($('impulse'), null);
      $('irinfo').textContent = e.message;
    } finally {
      this.busy = false;
      if (this.again) this.request();
    }
  },
};

// The command's lines, each with its own severity ("warning: ..." or
// "note: ...") shown once.
function shownotes(box, lines) {
  box.textContent = '';
  for (const line of lines) {
    const m = /^(warning|note): (.*)$/s.exec(line);
    const d = document.createElement('div');
    d.dataset.level = m ? m[1] : 'note';
    d.textContent = m ? m[2] : line;
    box.append(d);
  }
}

function drawimpulse() {
  if (state.impulse) drawshape($('impulse'), state.impulse, colors.left, state.impulse.taps, 0, $('irdb').checked);
}

// ---- sources -------------------------------------------------------------

async function listfiles() {
  const { files } = await api('/api/files');
  const sel = $('files');
  const keep = sel.value;
  sel.textContent = '';
  const first = document.createElement('option');
  first.value = '';
  first.textContent = '(choose a file of the folder)';
  sel.append(first);
  for (const f of files.filter((f) => f.kind === 'audio')) {
    const o = document.createElement('option');
    o.value = f.name;
    o.textContent = f.name + '  (' + (f.size / 1048576).toFixed(1) + ' MiB)';
    sel.append(o);
  }
  sel.value = [...sel.options].some((o) => o.value === keep) ? keep : '';
  const presets = $('presets');
  const chosen = presets.value;
  presets.textContent = '';
  for (const p of state.presets) {
    const o = document.createElement('option');
    o.value = 'builtin:' + p.name;
    o.textContent = p.name;
    o.title = p.description;
    presets.append(o);
  }
  for (const f of files.filter((f) => f.kind === 'preset')) {
    const o = document.createElement('option');
    o.value = 'file:' + f.name;
    o.textContent = f.name + ' (folder)';
    presets.append(o);
  }
  if (chosen) presets.value = chosen;
}

function query(src) {
  return src.upload ? 'upload=' + encodeURIComponent(src.upload) : 'input=' + encodeURIComponent(src.input);
}

async function loadsource(src) {
  const w = Math.round($('original').clientWidth) || 800;
  const shape = await api('/api/shape?' + query(src) + '&columns=' + Math.min(16384, w * 2));
  state.source = src;
  state.shape = shape;
  state.rate = shape.rate;
  state.channels = shape.channels;
  state.result = null;
  state.resultshape = null;
  const peaks = shape.peakdb.map((p) => (p === null ? '-inf' : p.toFixed(1))).join(' / ');
  $('sourceinfo').textContent = src.name + ' \u2014 ' + (shape.channels === 2 ? 'stereo' : 'mono') + ', ' +
    shape.rate + ' Hz, ' + seconds(shape.length) + ', peak ' + peaks + ' dBFS';
  $('render').disabled = false;
  $('resultinfo').textContent = 'not rendered yet';
  $('notes').textContent = '';
  $('chooseb').disabled = true;
  $('save').disabled = true;
  $('download').classList.add('disabled');
  // A name and an overwrite chosen for another source must not carry over
  // to this one: saving would replace that source's file.
  $('savename').value = '';
  $('overwrite').checked = false;
  $('saveinfo').textContent = '';
  $('savename').placeholder = src.name.replace(/^.*\//, '').replace(/\.[^.]*$/, '') + '-echo';
  player.load('a', withtoken('/api/audio?' + query(src)));
  player.load('b', '');
  player.choose('a');
  $('play').disabled = false;
  drawwaves();
  changed();
}

async function upload(file) {
  const res = await fetch('/api/uploads?name=' + encodeURIComponent(file.name), {
    method: 'POST', headers: { 'X-Vaultrine-Token': token }, body: file,
  });
  const j = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(j.error || 'the upload was refused (' + res.status + ')');
  $('files').value = '';
  await loadsource({ upload: j.upload, name: file.name });
}

function drawwaves() {
  const span = Math.max(state.shape ? state.shape.length : 0, state.resultshape ? state.resultshape.length : 0);
  drawshape($('original'), state.shape, colors.wave, null, span);
  drawshape($('result'), state.resultshape, colors.result, null, span);
  player.drawhead(span);
}

// ---- render --------------------------------------------------------------

function progress(fraction, stage, cls) {
  $('bar').style.width = (100 * Math.max(0, Math.min(1, fraction))).toFixed(1) + '%';
  $('bar').className = cls || '';
  $('stage').textContent = stage;
  document.body.dataset.progress = fraction.toFixed(4);
}

async function follow(id, onend) {
  state.render = id;
  $('stop').disabled = false;
  $('render').disabled = true;
  $('save').disabled = true;
  for (;;) {
    const s = await api('/api/renders/' + id);
    if (s.state === 'running') {
      progress(s.fraction, s.stage + ' ' + (100 * s.fraction).toFixed(0) + ' %');
      await new Promise((r) => setTimeout(r, 80));
      continue;
    }
    state.render = null;
    $('stop').disabled = true;
    $('render').disabled = !state.source;
    if (s.state === 'done') progress(1, 'Finished in ' + s.result.elapsed.toFixed(2) + ' s', 'done');
    else if (s.state === 'stopped') progress(0, 'Stopped: nothing was written', 'failed');
    else progress(0, 'Failed: ' + s.error, 'failed');
    document.body.dataset.renderstate = s.state;
    await onend(s);
    return s;
  }
}

async function render() {
  if (!state.source) return;
  const body = { network: network(), dither: $('dither').checked };
  if (state.source.upload) body.upload = state.source.upload;
  else body.input = state.source.input;
  progress(0, 'Starting');
  try {
    const started = await api('/api/renders', body);
    await follow(started.id, async (s) => {
      shownotes($('notes'), s.notes);
      if (s.state !== 'done') {
        if (s.state === 'failed') toast(s.error);
        return;
      }
      state.result = s;
      const w = Math.round($('result').clientWidth) || 800;
      state.resultshape = await api('/api/shape?render=' + s.id + '&columns=' + Math.min(16384, w * 2));
      const r = s.result;
      const peaks = state.resultshape.peakdb.map((p) => (p === null ? '-inf' : p.toFixed(1))).join(' / ');
      $('resultinfo').textContent = (r.channels === 2 ? 'stereo' : 'mono') + ', ' + seconds(r.length) +
        ' (tail ' + seconds(Math.max(0, r.tail)) + '), peak ' + peaks + ' dBFS, clipped: ' + r.inputclipped +
        ' in the input, ' + counted(r.outputclipped, 'sample') + ' at full scale in the output';
      player.load('b', withtoken('/api/audio?render=' + s.id));
      $('chooseb').disabled = false;
      $('save').disabled = false;
      const dl = $('download');
      dl.href = withtoken('/api/audio?render=' + s.id + '&download=1');
      dl.classList.remove('disabled');
      drawwaves();
    });
  } catch (e) {
    progress(0, 'Failed: ' + e.message, 'failed');
    toast(e.message);
  }
}

async function save() {
  if (!state.result) return;
  const name = outputname() + '.' + $('saveformat').value;
  try {
    const started = await api('/api/save', { render: state.result.id, name, overwrite: $('overwrite').checked });
    progress(0, 'Saving ' + name);
    await follow(started.id, async (s) => {
      if (s.state === 'done') {
        $('saveinfo').textContent = 'saved ' + s.name + ' (' + s.result.format + ')';
        document.body.dataset.saved = s.name;
        toast('Saved ' + s.name, true);
        listfiles();
      } else {
        $('saveinfo').textContent = s.error || s.state;
      }
      $('save').disabled = false;
    });
  } catch (e) {
    $('saveinfo').textContent = e.message;
    toast(e.message);
  }
}

// ---- listening: A/B at the same position ---------------------------------

const player = {
  current: 'a',
  load(which, url) {
    const el = $('audio' + which);
    if (url) el.src = url;
    else el.removeAttribute('src');
    el.load();
  },
  el() {
    return $('audio' + this.current);
  },
  playing() {
    return !this.el().paused;
  },
  choose(which) {
    if (which === this.current) return;
    const from = this.el();
    const to = $('audio' + which);
    const wasplaying = !from.paused;
    const at = from.currentTime;
    from.pause();
    this.current = which;
    try {
      to.currentTime = Math.min(at, Number.isFinite(to.duration) ? to.duration : at);
    } catch (e) { /* not loaded yet: it starts from 0 */ }
    this.lastswitch = { from: at, to: to.currentTime };
    if (wasplaying) to.play();
    $('choosea').classList.toggle('on', which === 'a');
    $('chooseb').classList.toggle('on', which === 'b');
    this.tick();
  },
  toggle() {
    const el = this.el();
    if (el.paused) el.play().catch((e) => toast('cannot play: ' + e.message));
    else el.pause();
  },
  seek(sec) {
    for (const w of ['a', 'b']) {
      const el = $('audio' + w);
      if (el.src && Number.isFinite(el.duration)) el.currentTime = Math.min(sec, el.duration);
    }
    this.tick();
  },
  tick() {
    const el = this.el();
    $('position').textContent = clock(el.currentTime || 0) + (this.current === 'a' ? '  A original' : '  B result');
    $('play').textContent = el.paused ? 'Play' : 'Pause';
    drawwaves();
  },
  drawhead(span) {
    if (!span) return;
    const t = this.el().currentTime || 0;
    for (const id of ['original', 'result']) {
      const c = $(id);
      const g = c.getContext('2d');
      const w = c.clientWidth;
      const x = (t / span) * w;
      g.fillStyle = (id === 'original') === (this.current === 'a') ? colors.head : '#667';
      g.fillRect(Math.round(x), 0, 1.5, Number(c.getAttribute('height')) - 12);
    }
  },
};

// Output meters: the peak of each channel of what plays, in dBFS, held a
// moment as a delay's meters hold it. The players feed an audio graph once
// the first Play (a gesture, which the browser asks for) has made it.
const meters = {
  graph: null,
  held: [-Infinity, -Infinity],
  heldat: [0, 0],
  start() {
    if (this.graph) {
      this.graph.ctx.resume();
      return;
    }
    try {
      const ctx = new AudioContext();
      const split = ctx.createChannelSplitter(2);
      for (const id of ['audioa', 'audiob']) {
        const src = ctx.createMediaElementSource($(id));
        src.connect(ctx.destination);
        src.connect(split);
      }
      const analysers = [0, 1].map((c) => {
        const a = ctx.createAnalyser();
        a.fftSize = 2048;
        split.connect(a, c);
        return a;
      });
      this.graph = { ctx, analysers, buf: new Float32Array(2048) };
    } catch (e) {
      $('meters').title = 'no meters: ' + e.message;
    }
  },
  draw() {
    if (!this.graph) return;
    const now = performance.now();
    this.graph.analysers.forEach((a, c) => {
      a.getFloatTimeDomainData(this.graph.buf);
      let peak = 0;
      for (const x of this.graph.buf) peak = Math.max(peak, Math.abs(x));
      const db = peak > 0 ? 20 * Math.log10(peak) : -Infinity;
      if (db >= this.held[c] || now - this.heldat[c] > 1000) {
        this.held[c] = db;
        this.heldat[c] = now;
      }
      const bar = $('meter' + c);
      const level = Number.isFinite(db) ? Math.max(0, Math.min(1, 1 + db / 60)) : 0;
      bar.style.width = (100 * level).toFixed(1) + '%';
      bar.classList.toggle('hot', db > -1);
      $('meterdb' + c).textContent = Number.isFinite(this.held[c]) ? this.held[c].toFixed(1) : '-inf';
      bar.dataset.db = Number.isFinite(this.held[c]) ? this.held[c].toFixed(1) : '-inf';
    });
  },
};

function setupPlayer() {
  $('play').addEventListener('click', () => {
    meters.start();
    player.toggle();
  });
  $('choosea').addEventListener('click', () => player.choose('a'));
  $('chooseb').addEventListener('click', () => player.choose('b'));
  for (const w of ['a', 'b']) {
    const el = $('audio' + w);
    for (const ev of ['play', 'pause', 'ended', 'seeked']) el.addEventListener(ev, () => player.tick());
  }
  const loop = () => {
    if (player.playing()) player.tick();
    meters.draw();
    requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
  for (const id of ['original', 'result']) {
    $(id).addEventListener('click', (e) => {
      const span = Math.max(state.shape ? state.shape.length : 0, state.resultshape ? state.resultshape.length : 0);
      if (!span) return;
      const r = e.target.getBoundingClientRect();
      player.seek(((e.clientX - r.left) / r.width) * span);
    });
  }
}

// ---- presets -------------------------------------------------------------

async function applypreset() {
  const v = $('presets').value;
  try {
    if (v.startsWith('builtin:')) {
      const p = state.presets.find((q) => q.name === v.slice(8));
      applynetwork(p.network);
      $('presetinfo').textContent = p.description;
    } else if (v.startsWith('file:')) {
      const p = await api('/api/presets/load?name=' + encodeURIComponent(v.slice(5)));
      applynetwork(p.network);
      $('presetinfo').textContent = p.description || p.name;
    }
  } catch (e) {
    toast(e.message);
  }
}

async function savepreset() {
  let name = $('presetname').value.trim();
  if (!name) return toast('give the preset file a name');
  if (!name.endsWith('.json')) name += '.json';
  try {
    await api('/api/presets/save', { name, network: network(), overwrite: $('overwrite').checked });
    toast('Saved ' + name, true);
    await listfiles();
    $('presets').value = 'file:' + name;
  } catch (e) {
    toast(e.message);
  }
}

// ---- start ---------------------------------------------------------------

async function start() {
  const s = await api('/api/session');
  state.presets = s.presets;
  state.formats = s.formats;
  state.knobs = s.knobs;
  // The inputs take what the command takes.
  for (const k of s.knobs) {
    const el = $(k.key);
    if (el && el.type === 'number' && !k.flag) {
      el.min = String(k.lo);
      el.max = String(k.hi);
    }
  }
  $('folder').textContent = s.dir + '  \u00b7  vaultrine ' + s.version;
  for (const f of s.formats) {
    const o = document.createElement('option');
    o.value = f;
    o.textContent = f.toUpperCase();
    $('saveformat').append(o);
  }
  await listfiles();
  setupTimeline();
  setupPlayer();
  $('files').addEventListener('change', () => {
    const name = $('files').value;
    if (name) loadsource({ input: name, name }).catch((e) => toast(e.message));
  });
  $('refresh').addEventListener('click', () => listfiles().catch((e) => toast(e.message)));
  $('addtap').addEventListener('click', () => addtap());
  $('removetap').addEventListener('click', () => {
    if (state.selected < 0) return;
    state.taps.splice(state.selected, 1);
    state.selected = Math.min(state.selected, state.taps.length - 1);
    changed();
  });
  for (const id of [...pageknobs().map((k) => k.key), 'bpm', 'grid', 'dither', 'wet', 'burst']) {
    $(id).addEventListener(id === 'bpm' ? 'input' : 'change', changed);
  }
  $('snap').addEventListener('change', drawtimeline);
  $('fit').addEventListener('click', () => zoom(0, timeline.full));
  window.addEventListener('keydown', (e) => {
    if ((e.key === 'Delete' || e.key === 'Backspace') && !/INPUT|SELECT|TEXTAREA/.test(document.activeElement.tagName)) {
      $('removetap').click();
      e.preventDefault();
    }
  });
  $('irdb').addEventListener('change', drawimpulse);
  $('saveformat').addEventListener('change', changed);
  $('savename').addEventListener('input', showcommand);
  $('render').addEventListener('click', render);
  $('stop').addEventListener('click', () => {
    if (state.render) api('/api/renders/' + state.render + '/stop', {}).catch((e) => toast(e.message));
  });
  $('save').addEventListener('click', save);
  $('applypreset').addEventListener('click', applypreset);
  $('savepreset').addEventListener('click', savepreset);
  window.addEventListener('resize', () => {
    drawtimeline();
    drawwaves();
    drawimpulse();
  });
  // Dropping a file loads it.
  let depth = 0;
  window.addEventListener('dragenter', (e) => { e.preventDefault(); depth++; $('drop').classList.add('on'); });
  window.addEventListener('dragleave', () => { if (--depth <= 0) { depth = 0; $('drop').classList.remove('on'); } });
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    $('drop').classList.remove('on');
    const file = e.dataTransfer.files[0];
    if (file) upload(file).catch((err) => toast(err.message));
  });
  applynetwork(s.presets.find((p) => p.name === 'slapback').network);
  $('presets').value = 'builtin:slapback';
  $('presetinfo').textContent = s.presets.find((p) => p.name === 'slapback').description;
  drawwaves();
  document.body.dataset.ready = '1';
}

// For scripts and the browser test: where things are and how fast they came.
window.studio = {
  state,
  impulsetimes: () => impulse.times,
  impulsebusy: () => impulse.busy || impulse.again,
  impulsedrawnat: () => impulse.drawnat,
  handle(i, side) {
    const c = $('timeline');
    const r = c.getBoundingClientRect();
    const p = handleof(i, side || 'left', c.clientWidth, Number(c.getAttribute('height')));
    return { x: r.left + p.x, y: r.top + p.y };
  },
  // The page point of a time on a lane's axis.
  timex(sec, lane) {
    const c = $('timeline');
    const r = c.getBoundingClientRect();
    const h = Number(c.getAttribute('height'));
    const inner = c.clientWidth - timeline.left - 8;
    return { x: r.left + timeline.left + ((sec - timeline.start) / timeline.span) * inner,
      y: r.top + (lane + 0.5) * laneheight(h) };
  },
  gridlabels: () => timeline.gridlabels,
  view: () => ({ start: timeline.start, span: timeline.span, zoomed: timeline.zoomed }),
  meters: () => [0, 1].map((c) => $('meter' + c).dataset.db || '-inf'),
  commandline,
  network,
  applynetwork,
  lastswitch: () => player.lastswitch,
};

start().catch((e) => toast('the studio did not start: ' + e.message));
