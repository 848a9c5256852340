// The studio's page in a real browser: Debian's chromium, driven by
// puppeteer-core, against the real `vaultrine studio`. Loads a file, adds and
// drags taps, renders, listens to both, saves, and checks that the saved file
// holds the command's samples for the same settings. Prints how long the
// impulse response takes to redraw after an edit.
//
//   node test/page.test.mjs BUILD_BIN_DIR [SCREENSHOT_DIR]
import { execFileSync, execSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import puppeteer from 'puppeteer-core';

const bin = path.resolve(process.argv[2] || '../build/bin');
const shots = path.resolve(process.argv[3] || path.join(bin, '..', 'studio-shots'));
fs.mkdirSync(shots, { recursive: true });

let passed = 0;
let failed = 0;
function check(what, ok, detail) {
  if (ok) passed++;
  else failed++;
  console.log((ok ? 'ok   ' : 'FAIL ') + what + (detail !== undefined ? ': ' + detail : ''));
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The samples of a RIFF WAV: the bytes of its data chunk.
function wavdata(file) {
  const b = fs.readFileSync(file);
  if (b.toString('ascii', 0, 4) !== 'RIFF' || b.toString('ascii', 8, 12) !== 'WAVE') throw new Error(file + ': no WAV');
  for (let at = 12; at + 8 <= b.length;) {
    const id = b.toString('ascii', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'data') return b.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size & 1);
  }
  throw new Error(file + ': no data chunk');
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vaultrine-page-'));
const folder = path.join(work, 'folder');
const tmp = path.join(work, 'tmp');
fs.mkdirSync(folder);
fs.mkdirSync(tmp);
execFileSync(path.join(bin, 'vaultrine-demo-input'), [path.join(folder, 'song.wav')], { stdio: 'ignore' });

// Half a minute of stereo noise, long enough to be stopped while it renders.
function noisewav(file, seconds) {
  const frames = Math.round(seconds * 44100);
  const b = Buffer.alloc(44 + frames * 4);
  b.write('RIFF', 0, 'ascii');
  b.writeUInt32LE(36 + frames * 4, 4);
  b.write('WAVEfmt ', 8, 'ascii');
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(2, 22);
  b.writeUInt32LE(44100, 24);
  b.writeUInt32LE(44100 * 4, 28);
  b.writeUInt16LE(4, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36, 'ascii');
  b.writeUInt32LE(frames * 4, 40);
  let x = 1;
  for (let i = 0; i < frames * 2; i++) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    b.writeInt16LE((x >> 16) - 16384, 44 + 2 * i);
  }
  fs.writeFileSync(file, b);
}
noisewav(path.join(folder, 'long.wav'), 30);
// A second of mono silence but for one sample at full scale.
{
  const frames = 44100;
  const b = Buffer.alloc(44 + frames * 2);
  b.write('RIFF', 0, 'ascii');
  b.writeUInt32LE(36 + frames * 2, 4);
  b.write('WAVEfmt ', 8, 'ascii');
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(44100, 24);
  b.writeUInt32LE(44100 * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36, 'ascii');
  b.writeUInt32LE(frames * 2, 40);
  b.writeInt16LE(32767, 44 + 2 * 100);
  fs.writeFileSync(path.join(folder, 'one.wav'), b);
}

const server = spawn(path.join(bin, 'vaultrine'), ['studio', '--no-open', '--port', '0', folder], {
  env: { ...process.env, TMPDIR: tmp }, stdio: ['ignore', 'pipe', 'inherit'],
});
const url = await new Promise((resolve, reject) => {
  let text = '';
  server.stdout.on('data', (d) => {
    text += d;
    if (text.includes('\n')) resolve(text.split('\n')[0]);
  });
  server.on('exit', (code) => reject(new Error('the studio ended with ' + code)));
});
check('the first line is the address with its token', /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/.test(url), url);

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vaultrine-chromium-'));
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--user-data-dir=' + profile,
  '--autoplay-policy=no-user-gesture-required', '--mute-audio'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({
  executablePath: execSync('which chromium').toString().trim(), args, headless: true,
});

let exitcode = 1;
try {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.setViewport({ width: 1440, height: 1000, deviceScaleFactor: 1 });
  await page.goto(url);
  await page.waitForSelector('body[data-ready="1"]');
  const shot = (name) => page.screenshot({ path: path.join(shots, name), fullPage: true });
  const impulses = () => page.evaluate(() => Number(document.body.dataset.impulse || 0));
  const idle = async () => {
    // The impulse response is drawn for the last edit.
    await page.waitForFunction(() => {
      const t = window.studio.impulsetimes();
      return t.length && !document.querySelector('#irinfo').textContent.includes('...');
    });
    await sleep(150);
  };

  // Open a file of the folder: its waveform.
  await page.select('#files', 'song.wav');
  await page.waitForFunction(() => document.querySelector('#sourceinfo').textContent.includes('song.wav'));
  const info = await page.$eval('#sourceinfo', (e) => e.textContent);
  check('the file loads with its numbers', /stereo, 44100 Hz, 4 s/.test(info), info);
  await idle();

  // Add a tap; drag it later and lower.
  const before = await page.evaluate(() => window.studio.network().taps);
  await page.click('#addtap');
  let taps = await page.evaluate(() => window.studio.network().taps);
  check('Add tap adds one', taps.length === before.length + 1, JSON.stringify(taps));
  const from = await page.evaluate(() => window.studio.handle(1, 'left'));
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(from.x + 12 * i, from.y + 2 * i);
  await page.mouse.up();
  taps = await page.evaluate(() => window.studio.network().taps);
  const dragged = /^([\d.]+)ms:([\d.]+)$/.exec(taps[1]);
  check('dragging moves the tap later and makes it quieter',
    dragged && Number(dragged[1]) > 360 && Number(dragged[2]) < 0.5, taps[1]);

  // With the grid's snap, a drag lands on a note value.
  await page.click('#snap');
  const at = await page.evaluate(() => window.studio.handle(1, 'left'));
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x + 40, at.y - 10, { steps: 4 });
  await page.mouse.up();
  taps = await page.evaluate(() => window.studio.network().taps);
  const reduced = (text) => text.split(',').every((side) => {
    const m = /^(\d+)\/(\d+)[.t]?:/.exec(side);
    const gcd = (a, b) => (b ? gcd(b, a % b) : a);
    return m && gcd(Number(m[1]), Number(m[2])) === 1;
  });
  check('a snapped drag gives a note value, reduced', reduced(taps[1]), taps[1]);

  // Each side its own, the right one crossing to the left channel.
  await page.click('[data-field="linked"]');
  await page.click('[data-field="right-cross"]');
  await page.$eval('[data-field="right-gain"]', (e) => { e.value = '0.3'; e.dispatchEvent(new Event('change')); });
  taps = await page.evaluate(() => window.studio.network().taps);
  check('a tap with two sides and a crossing one', /^\d+\/\d+:[\d.]+,\d+\/\d+:0\.3:x$/.test(taps[1]), taps[1]);
  await page.$eval('#feedback', (e) => { e.value = '35'; e.dispatchEvent(new Event('change')); });
  await idle();
  const marks = await page.evaluate(() => window.studio.state.impulse.taps);
  check('the impulse response marks every side of the taps', marks.length === 4 && marks[3].lands === 0,
    JSON.stringify(marks.map((m) => [m.tap, m.side, m.time, m.lands])));
  await shot('1-network.png');

  // Render: the progress reaches the end, the result is drawn under the original.
  const fractions = [];
  await page.exposeFunction('seen', (f) => fractions.push(f));
  await page.evaluate(() => {
    new MutationObserver(() => window.seen(Number(document.body.dataset.progress)))
      .observe(document.body, { attributes: true, attributeFilter: ['data-progress'] });
  });
  await page.click('#render');
  await page.waitForSelector('body[data-renderstate]', { timeout: 60000 });
  const renderstate = await page.evaluate(() => document.body.dataset.renderstate);
  check('the render finishes', renderstate === 'done', renderstate);
  check('the progress reaches the end', fractions.length > 0 && fractions[fractions.length - 1] === 1,
    fractions.join(' '));
  const bar = await page.$eval('#bar', (e) => e.style.width);
  check('the bar is full', bar === '100%', bar);
  await page.waitForFunction(() => window.studio.state.resultshape !== null);
  const resultinfo = await page.$eval('#resultinfo', (e) => e.textContent);
  check('the result tells its length, tail and clipping', /tail .*clipped: \d+ in the input, \d+ samples/.test(resultinfo),
    resultinfo);

  // Listen: A, then B at the same position.
  await page.click('#play');
  await page.waitForFunction(() => document.querySelector('#audioa').currentTime > 0.5, { timeout: 20000 })
    .catch(() => {});
  const a = await page.evaluate(() => document.querySelector('#audioa').currentTime);
  check('the original plays', a > 0.2, a.toFixed(3) + ' s');
  await page.click('#chooseb');
  const ab = await page.evaluate(() => ({
    a: document.querySelector('#audioa').currentTime,
    b: window.studio.lastswitch().to,
    apaused: document.querySelector('#audioa').paused,
  }));
  check('B takes over at the same position', ab.apaused && Math.abs(ab.a - ab.b) < 0.005,
    `A stopped at ${ab.a.toFixed(3)} s, B started at ${ab.b.toFixed(3)} s`);
  await page.waitForFunction((from) => document.querySelector('#audiob').currentTime > from + 0.3,
    { timeout: 20000 }, ab.b).catch(() => {});
  const b = await page.evaluate(() => ({ t: document.querySelector('#audiob').currentTime,
    paused: document.querySelector('#audiob').paused }));
  check('the result plays', !b.paused && b.t > ab.b + 0.2, b.t.toFixed(3) + ' s');
  // The meters show what plays (the song peaks at -7.7 dBFS).
  const metered = await page.waitForFunction(() => {
    const m = window.studio.meters ? window.studio.meters().map(Number) : [];
    return m.length === 2 && m.every((x) => x > -30) && m;
  }, { timeout: 5000 }).then((h) => h.jsonValue()).catch(() => null);
  check('the output meters show the level of each channel', metered && metered.every((x) => x <= 0),
    JSON.stringify(metered));
  await shot('2-rendered.png');
  await page.click('#play');

  // Save into the folder, then the command with the settings the page shows.
  await page.type('#savename', 'song-page');
  await page.select('#saveformat', 'wav');
  await page.click('#save');
  await page.waitForSelector('body[data-saved]', { timeout: 60000 });
  const saved = path.join(folder, await page.evaluate(() => document.body.dataset.saved));
  const command = (await page.$eval('#command', (e) => e.textContent)).split(' ');
  check('the page shows the command', command[0] === 'vaultrine' && command.at(-1) === 'song-page.wav',
    command.join(' '));
  command[command.length - 1] = path.join(work, 'song-command.wav');
  execFileSync(path.join(bin, 'vaultrine'), command.slice(1), { cwd: folder, stdio: 'ignore' });
  const mine = wavdata(saved);
  const theirs = wavdata(path.join(work, 'song-command.wav'));
  check('the saved file holds the command\'s samples', mine.equals(theirs),
    `${mine.length / 4} frames against ${theirs.length / 4}`);
  check('and the same bytes', fs.readFileSync(saved).equals(fs.readFileSync(path.join(work, 'song-command.wav'))));

  // A preset saved into the folder in the command's format, and loaded back.
  const designed = await page.evaluate(() => window.studio.network());
  await page.type('#presetname', 'mine');
  await page.click('#savepreset');
  const presetfile = path.join(folder, 'mine.json');
  for (let i = 0; i < 200 && !fs.existsSync(presetfile); i++) await sleep(25);
  const written = JSON.parse(fs.readFileSync(presetfile, 'utf8'));
  check('the preset file holds the network', isDeepStrictEqual(written, designed),
    JSON.stringify(written));
  await page.evaluate(() => window.studio.applynetwork({ taps: ['10ms:0.1'] }));
  await page.waitForFunction(() => [...document.querySelectorAll('#presets option')].some((o) => o.value === 'file:mine.json'));
  await page.select('#presets', 'file:mine.json');
  await page.click('#applypreset');
  await page.waitForFunction((want) => JSON.stringify(window.studio.network()) === want, { timeout: 5000 },
    JSON.stringify(designed)).catch(() => {});
  const reloaded = await page.evaluate(() => window.studio.network());
  check('and loads back as it was', JSON.stringify(reloaded) === JSON.stringify(designed), JSON.stringify(reloaded));
  const shown = execFileSync(path.join(bin, 'vaultrine'), ['--show', '--preset', presetfile]).toString();
  check('the command reads it', /feedback 35 %/.test(shown) && /right 500 ms at 0\.3 onto left/.test(shown),
    shown.split('\n').find((l) => l.includes('tap  2')));

  // A dropped file loads like one of the folder.
  const bytes = fs.readFileSync(path.join(folder, 'song.wav')).toString('base64');
  // Saved as song-page.wav with overwrite ticked: the name and the tick were
  // kept for the next file, whose save replaced song-page.wav.
  await page.click('#overwrite');
  const namedbefore = await page.evaluate(() => ({ name: document.querySelector('#savename').value,
    overwrite: document.querySelector('#overwrite').checked }));
  await page.evaluate((b64) => {
    const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([raw], 'dropped.wav', { type: 'audio/wav' }));
    window.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true }));
  }, bytes);
  await page.waitForFunction(() => document.querySelector('#sourceinfo').textContent.includes('dropped.wav'));
  check('a dropped file loads', true);
  const named = await page.evaluate(() => ({ name: document.querySelector('#savename').value,
    overwrite: document.querySelector('#overwrite').checked,
    command: document.querySelector('#command').textContent.split(' ').slice(-2).join(' ') }));
  check('a new source resets the save name and the overwrite tick',
    namedbefore.name === 'song-page' && namedbefore.overwrite && named.name === '' && !named.overwrite &&
    named.command === 'dropped.wav dropped-echo.wav', JSON.stringify([namedbefore, named]));

  // Stop during a render: nothing is kept, the page says so.
  await page.select('#files', 'long.wav');
  await page.waitForFunction(() => document.querySelector('#sourceinfo').textContent.includes('long.wav'));
  await page.evaluate(() => {
    // 300 close taps with feedback: the reference kernel, seconds of work.
    const taps = [];
    for (let i = 1; i <= 300; i++) taps.push(i + 'ms:0.002');
    window.studio.applynetwork({ taps, feedback: 10 });
    delete document.body.dataset.renderstate;
  });
  await idle();
  await page.click('#render');
  await page.waitForFunction(() => Number(document.body.dataset.progress) > 0.05 || document.body.dataset.renderstate,
    { timeout: 60000 });
  const stopstage = await page.$eval('#stage', (e) => e.textContent);
  await page.click('#stop');
  await page.waitForSelector('body[data-renderstate]', { timeout: 60000 });
  const stopped = await page.evaluate(() => ({ state: document.body.dataset.renderstate,
    stage: document.querySelector('#stage').textContent }));
  check('Stop ends the render and nothing is kept', stopped.state === 'stopped' && /nothing was written/.test(stopped.stage),
    `${stopstage} -> ${stopped.stage}`);
  await shot('3-stopped.png');

  // ---- what a user meets while designing --------------------------------
  await page.evaluate(() => {
    window.studio.applynetwork({ taps: ['110ms:0.45', '1200ms:0.5'], bpm: 120 });
    document.querySelector('#grid').value = '1/8';
    document.querySelector('#snap').checked = true;
    document.querySelector('#grid').dispatchEvent(new Event('change'));
  });
  await idle();
  // A delay typed without a unit: the command's hint, the text kept to mend.
  const typedbefore = await page.evaluate(() => window.studio.network().taps);
  const errorsbefore = errors.length;
  await page.$eval('[data-field="left-delay"]', (e) => { e.value = '250'; e.dispatchEvent(new Event('change')); });
  const hint = await page.waitForFunction(() => {
    const h = document.querySelector('#delayhint');
    return h && h.textContent !== '' && h.textContent;
  }, { timeout: 5000 }).then((h) => h.jsonValue()).catch(() => '(none)');
  const typed = await page.evaluate(() => ({ taps: window.studio.network().taps,
    field: document.querySelector('[data-field="left-delay"]').value }));
  // The hint is the server's refusal of that tap, which the browser logs.
  if (errors.slice(errorsbefore).every((e) => /status of 400/.test(e))) errors.splice(errorsbefore);
  check('a delay without a unit gets the command\'s hint', hint === "'250' is a time without a unit: did you mean 250ms?" &&
    typed.field === '250' && isDeepStrictEqual(typed.taps, typedbefore), `${hint} ${JSON.stringify(typed)}`);
  await page.$eval('[data-field="left-delay"]', (e) => { e.value = '250ms'; e.dispatchEvent(new Event('change')); });
  const mended = await page.evaluate(() => ({ taps: window.studio.network().taps,
    hint: document.querySelector('#delayhint')?.textContent }));
  check('and a mended one is taken', mended.taps[0] === '250ms:0.45' && mended.hint === '', JSON.stringify(mended));

  // Wet scales every tap, as a delay's mix does; the taps keep their levels.
  const setwet = (v) => page.evaluate((x) => {
    const e = document.querySelector('#wet');
    if (e) {
      e.value = x;
      e.dispatchEvent(new Event('change'));
    }
  }, v);
  await setwet('50');
  const wetted = await page.evaluate(() => ({ taps: window.studio.network().taps, command: window.studio.commandline(),
    drawn: window.studio.state.taps.map((t) => t.left.gain) }));
  check('wet at 50 % halves every tap\'s gain', isDeepStrictEqual(wetted.taps, ['250ms:0.225', '1200ms:0.25']) &&
    wetted.command.includes('--tap 250ms:0.225 --tap 1200ms:0.25') && isDeepStrictEqual(wetted.drawn, [0.45, 0.5]),
    JSON.stringify(wetted));
  await setwet('100');

  // Cross mixes the output's two channels: not offered for a mono output.
  await page.select('#channels', '1');
  const crossmono = await page.$eval('#cross', (e) => e.disabled);
  await page.select('#channels', '0');
  const crossstereo = await page.$eval('#cross', (e) => e.disabled);
  check('cross is disabled when the output is mono', crossmono && !crossstereo, `${crossmono} ${crossstereo}`);

  // The grid's lines are named; a snapped tap is written as a musician would.
  const labels = await page.evaluate(() => window.studio.gridlabels());
  check('the tempo grid names its lines', labels.includes('1/4') && labels.includes('1/2') && !labels.includes('2/8'),
    labels.join(' '));
  for (const [sec, want] of [[0.5, '1/4'], [1.0, '1/2'], [0.75, '3/8']]) {
    await page.evaluate((t) => {
      const p = window.studio.timex(t, 0);
      document.querySelector('#timeline').dispatchEvent(new MouseEvent('dblclick', { clientX: p.x, clientY: p.y + 30,
        bubbles: true }));
    }, sec);
    const added = await page.evaluate(() => window.studio.network().taps.at(-1));
    check(`a tap snapped at ${sec} s is ${want}`, added.startsWith(want + ':'), added);
  }
  await page.evaluate(() => window.studio.applynetwork({ taps: ['110ms:0.45', '1200ms:0.5'], bpm: 120 }));
  await idle();
  await shot('5-grid.png');

  // Dragged beyond the drawn span, the tap stays under the cursor: the
  // timeline is rescaled when it is let go, not under the hand.
  await page.$eval('#snap', (e) => { e.checked = false; e.dispatchEvent(new Event('change')); });
  const grab = await page.evaluate(() => window.studio.handle(1, 'left'));
  await page.mouse.move(grab.x, grab.y);
  await page.mouse.down();
  let worst = 0;
  for (let i = 1; i <= 12; i++) {
    await page.mouse.move(grab.x + 12 * i, grab.y);
    const h = await page.evaluate(() => window.studio.handle(1, 'left'));
    worst = Math.max(worst, Math.abs(h.x - (grab.x + 12 * i)));
  }
  await page.mouse.up();
  check('a dragged tap stays under the cursor', worst < 1.5, worst.toFixed(2) + ' px at most');

  // Taps a few ms apart crowd a lane: the wheel zooms on them, and each
  // can be taken by its handle.
  await page.evaluate(() => window.studio.applynetwork({ taps: ['100ms:0.5', '104ms:0.45', '108ms:0.4', '400ms:0.3'] }));
  await idle();
  const apart = async () => {
    const xs = await page.evaluate(() => [0, 1, 2].map((i) => window.studio.handle(i, 'left').x));
    return Math.min(xs[1] - xs[0], xs[2] - xs[1]);
  };
  const crowded = await apart();
  const middle = await page.evaluate(() => window.studio.timex(0.104, 0));
  await page.mouse.move(middle.x, middle.y + 40);
  for (let i = 0; i < 12; i++) await page.mouse.wheel({ deltaY: -100 });
  const zoomedapart = await apart();
  const second = await page.evaluate(() => window.studio.handle(1, 'left'));
  await page.mouse.click(second.x, second.y);
  const picked = await page.evaluate(() => ({ selected: window.studio.state.selected, view: window.studio.view?.(),
    fit: !document.querySelector('#fit')?.hidden }));
  await shot('7-zoomed.png');
  check('the wheel zooms on crowded taps, each taken by its handle',
    crowded < 12 && zoomedapart > 30 && picked.selected === 1 && picked.fit, JSON.stringify({ crowded, zoomedapart, picked }));
  await page.evaluate(() => document.querySelector('#fit')?.click());
  const whole = await page.evaluate(() => window.studio.view ? window.studio.view() : {});
  check('and Show all shows every tap again', whole.zoomed === false && whole.start === 0 && whole.span === 0.5,
    JSON.stringify(whole));

  // The burst into one channel: ping-pong echoes land on the other one.
  await page.evaluate(() => window.studio.applynetwork({ taps: ['250ms:0.5:x', '500ms:0.35:x'], feedback: 30 }));
  await page.select('#burst', 'left');
  await idle();
  const pong = await page.evaluate(() => ({ high: window.studio.state.impulse.high.map((c) => c.slice(0, 3)),
    peak: window.studio.state.impulse.peakdb }));
  check('with the burst into the left only, the echoes ping-pong onto the right',
    pong.high[0][0] > 0.5 && pong.high[1][0] === 0 && pong.peak[1] !== null && pong.peak[1] > -10, JSON.stringify(pong));
  await shot('8-ping-pong.png');
  await page.select('#burst', 'both');
  await idle();

  // A warning of the command is shown as one, once.
  await page.evaluate(() => window.studio.applynetwork({ taps: ['100ms:4'] }));
  await idle();
  const severity = await page.evaluate(() => [...document.querySelectorAll('#irnotes div')].map((d) =>
    getComputedStyle(d, '::before').content + d.textContent));
  check('one severity prefix per message', severity.length > 0 &&
    severity.every((l) => /^"warning: "the tap gains/.test(l)), severity.join(' | '));

  // At 1280 x 720 the result is in sight; the command box breaks between options.
  await page.setViewport({ width: 1280, height: 720, deviceScaleFactor: 1 });
  await page.evaluate(() => {
    window.scrollTo(0, 0);
    window.studio.applynetwork({ taps: ['110ms:0.45', '1/8.:0.3:x', '1.25s:0.2,1.5s:0.2'], bpm: 96, feedback: 35,
      damp: 0.2 });
  });
  await idle();
  const seen = await page.evaluate(() => {
    const r = document.querySelector('#result').getBoundingClientRect();
    const words = [...document.querySelectorAll('#command span')];
    const box = document.querySelector('#command').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, broken: words.filter((w) => w.getClientRects().length > 1).map((w) => w.textContent),
      words: words.length, lines: Math.round(box.height / 16) };
  });
  check('the result is in sight at 1280 x 720', seen.top >= 0 && seen.bottom <= 720, JSON.stringify(seen));
  check('the command box breaks between options', seen.words > 5 && seen.lines > 1 && seen.broken.length === 0,
    JSON.stringify(seen));
  await page.screenshot({ path: path.join(shots, '6-1280x720.png') });

  // One sample at full scale in the output is "1 sample".
  await page.evaluate(() => {
    window.studio.applynetwork({ taps: ['500ms:0.25'] });
    delete document.body.dataset.renderstate;
  });
  await page.select('#files', 'one.wav');
  await page.waitForFunction(() => document.querySelector('#sourceinfo').textContent.includes('one.wav'));
  const monoburst = await page.$eval('#burst', (e) => e.disabled);
  check('a mono source has no channel of two to burst into', monoburst, monoburst);
  await idle();
  await page.click('#render');
  await page.waitForSelector('body[data-renderstate]', { timeout: 60000 });
  await page.waitForFunction(() => window.studio.state.resultshape !== null);
  const one = await page.$eval('#resultinfo', (e) => e.textContent);
  check('one sample is "1 sample"', /, 1 sample at full scale in the output$/.test(one), one);
  await page.setViewport({ width: 1440, height: 1000, deviceScaleFactor: 1 });
  await page.select('#files', 'song.wav');
  await page.waitForFunction(() => document.querySelector('#sourceinfo').textContent.includes('song.wav'));

  // How long the impulse response takes to redraw after an edit, for
  // networks up to 2 s long: edits through the inspector, as a user types.
  console.log('\nimpulse response redraw after an edit (median of 7, page: edit to drawn; server: render + shape)');
  console.log('  (taps 110ms, 1/8. crossing at 120 bpm, and the longest; damp 0.3)');
  console.log('  longest delay  feedback   page ms  server ms');
  await page.$eval('#grid', (e) => { e.value = ''; e.dispatchEvent(new Event('change')); });
  for (const longest of [250, 500, 1000, 2000]) {
    for (const feedback of [0, 60]) {
      await page.evaluate((ms, fb) => {
        window.studio.applynetwork({ taps: ['110ms:0.45', '1/8.:0.4:x', ms + 'ms:0.5'], bpm: 120, feedback: fb,
          damp: 0.3 });
      }, longest, feedback);
      await idle();
      const times = [];
      for (let i = 0; i < 7; i++) {
        const n = await impulses();
        await page.$eval('[data-field="left-gain"]', (e, g) => {
          e.value = String(g);
          e.dispatchEvent(new Event('change'));
        }, 0.3 + 0.05 * i);
        await page.waitForFunction((k) => Number(document.body.dataset.impulse) > k, {}, n);
        const last = await page.evaluate(() => window.studio.impulsetimes().at(-1));
        times.push(last);
        await sleep(30);
      }
      const median = (xs) => xs.sort((p, q) => p - q)[Math.floor(xs.length / 2)];
      console.log(`  ${String(longest).padStart(8)} ms  ${String(feedback).padStart(6)} %  ` +
        `${median(times.map((t) => t.ms)).toFixed(1).padStart(8)}  ${median(times.map((t) => t.server)).toFixed(1).padStart(9)}` +
        `  fetch ${median(times.map((t) => t.fetch)).toFixed(1)} draw ${median(times.map((t) => t.draw)).toFixed(1)} queued ${median(times.map((t) => t.queued)).toFixed(1)}`);
    }
  }
  // While a tap is dragged, each redraw takes the newest network; from the
  // last move to the drawing of where it stopped:
  for (const feedback of [0, 60]) {
    await page.evaluate((fb) => window.studio.applynetwork({ taps: ['110ms:0.45', '1500ms:0.5'], feedback: fb }), feedback);
    await idle();
    const start = await page.evaluate(() => window.studio.handle(1, 'left'));
    const drawnbefore = await impulses();
    await page.mouse.move(start.x, start.y);
    await page.mouse.down();
    for (let i = 1; i <= 30; i++) {
      await page.mouse.move(start.x + 4 * i, start.y + i);
      await sleep(16);
    }
    const released = await page.evaluate(() => performance.now());
    await page.mouse.up();
    const want = await page.evaluate(() => JSON.stringify(window.studio.network()));
    await page.waitForFunction((w) => JSON.stringify(window.studio.network()) === w && !window.studio.impulsebusy(),
      { timeout: 10000 }, want).catch(async (e) => {
      throw new Error(e.message + ': ' + (await page.$eval('#irinfo', (x) => x.textContent)) + ' ' +
        (await page.evaluate(() => JSON.stringify(window.studio.network()))) + ' want ' + want);
    });
    const last = await page.evaluate(() => window.studio.impulsetimes().at(-1));
    const drawn = await impulses();
    const lastat = await page.evaluate(() => window.studio.impulsedrawnat());
    console.log(`  a 30-step drag of a 1.5 s tap, feedback ${feedback} %: ${drawn - drawnbefore} redraws, ` +
      `the last ${(lastat - released).toFixed(1)} ms after the last move (that redraw: ${last.ms.toFixed(1)} ms)`);
  }
  await shot('4-long-network.png');
  console.log('');
  check('no errors on the page', errors.length === 0, errors.join(' | '));
  exitcode = failed === 0 ? 0 : 1;
} catch (e) {
  console.log('FAIL ' + (e.stack || e));
  failed++;
} finally {
  await browser.close();
  server.kill('SIGINT');
  const code = await new Promise((r) => (server.exitCode !== null ? r(server.exitCode) : server.on('exit', r)));
  check('Ctrl-C ends the studio with 130', code === 130, code);
  check('and its private directory is gone', fs.readdirSync(tmp).length === 0, fs.readdirSync(tmp).join(' '));
  fs.rmSync(work, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
  console.log(`screenshots in ${shots}`);
  console.log(`page: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? exitcode : 1);
}
