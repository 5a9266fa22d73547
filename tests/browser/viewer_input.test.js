'use strict';
// Remote screen and input of the browser viewer: every input event and its fields as the host
// receives them through the real relay, from a desktop mouse and keyboard and from touch
// (one and two fingers through the DevTools protocol's touch events), plus the monitor tiles.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

// Waits until the host has received `count` input messages since `mark` and returns them.
async function inputs(host, mark, count) {
  const until = Date.now() + 15000;
  while (host.inputsSince(mark).length < count) {
    if (Date.now() > until) throw new Error('expected ' + count + ' inputs, got ' + JSON.stringify(host.inputsSince(mark)));
    await h.sleep(20);
  }
  // Anything beyond the expected count would show up here as a failure of the caller's deepEqual.
  await h.sleep(150);
  return host.inputsSince(mark);
}

// Waits until nothing more arrives at the host, so that a mark taken next excludes the
// messages of earlier actions that are still on their way through the relay.
async function settle(host) {
  let seen = -1;
  while (seen !== host.received.length) {
    seen = host.received.length;
    await h.sleep(250);
  }
}

const near = (a, b) => Math.abs(a - b) < 1e-6;
function assertPoint(ev, x, y, what) {
  assert.ok(near(ev.x, x) && near(ev.y, y), what + ': expected ' + x + ',' + y + ' got ' + ev.x + ',' + ev.y);
}

async function openSheet(page, id) {
  const open = await page.$eval('#' + id, (el) => el.classList.contains('open'));
  if (!open) await page.click('#dock button[data-sheet="' + id + '"]');
}
async function closeSheets(page) {
  await page.evaluate(() => document.querySelectorAll('.sheet.open').forEach((s) => s.classList.remove('open')));
}

describe('desktop pointer and keyboard (1440 × 900)', () => {
  let servers, browser, host, page, frame;
  before(async () => {
    servers = await h.startServers();
    browser = await h.launchBrowser();
    frame = await h.makeFrame(browser.context, 1920, 1080, 'Desktop input');
    host = await new h.ScriptedHost(servers.relayUrl, { frame }).connect();
    page = await browser.context.newPage();
    await h.openSession(page, servers, host);
    await page.waitForFunction(() => document.getElementById('screen').naturalWidth === 1920);
    // A stopped clock makes the 24 ms pointer throttle and the tap timing deterministic.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
  });
  after(async () => {
    if (host) host.close();
    if (browser) await browser.close();
    if (servers) await servers.stop();
  });

  it('maps the frame inside the stage: content rectangle and clamped coordinates', async () => {
    // 1920 × 1080 in 1440 × 900: scaled by 0.75 to 1440 × 810, bars of 45 px above and below.
    const rect = await page.evaluate(() => screenContentRect());
    assert.deepEqual(rect, { left: 0, top: 45, width: 1440, height: 810 });
    const cases = [[0, 45, 0, 0], [1440, 855, 1, 1], [720, 450, 0.5, 0.5], [100, 10, 100 / 1440, 0], [1000, 890, 1000 / 1440, 1]];
    for (const [cx, cy, x, y] of cases) assertPoint(await page.evaluate(([a, b]) => coords(a, b), [cx, cy]), x, y, cx + ',' + cy);
  });

  it('sends absolute moves in direct mode, throttled to one per 24 ms', async () => {
    await closeSheets(page);
    assert.equal(await page.evaluate(() => controlMode), 'direct');
    await page.clock.runFor(1000);
    await settle(host);
    const mark = host.mark();
    await page.mouse.move(360, 247.5);
    await page.mouse.move(400, 300);
    await page.mouse.move(420, 310);
    let got = await inputs(host, mark, 1);
    assert.equal(got.length, 1, 'moves within 24 ms are dropped');
    assert.equal(got[0].event, 'move');
    assertPoint(got[0], 0.25, 0.25, 'first move');
    await page.clock.runFor(25);
    await page.mouse.move(1080, 652.5);
    got = await inputs(host, mark, 2);
    assert.equal(got.length, 2);
    assertPoint(got[1], 0.75, 0.75, 'move after 25 ms');
  });

  it('sends presses and releases with an unthrottled move before each, for all three buttons', async () => {
    await page.clock.runFor(1000);
    await page.mouse.move(720, 450);
    await settle(host);
    const mark = host.mark();
    for (const button of ['left', 'right', 'middle']) {
      await page.mouse.down({ button });
      await page.mouse.up({ button });
    }
    const got = await inputs(host, mark, 12);
    const expected = [];
    for (const button of ['left', 'right', 'middle']) {
      expected.push({ event: 'move', x: 0.5, y: 0.5 }, { event: 'mouse', button, state: 'down', x: 0.5, y: 0.5 });
      expected.push({ event: 'move', x: 0.5, y: 0.5 }, { event: 'mouse', button, state: 'up', x: 0.5, y: 0.5 });
    }
    assert.deepEqual(got, expected);
    // Each press and release is followed by a keepalive, which the relay reports to the host.
    assert.ok(host.since(mark, 'session_activity').length >= 1);
  });

  it('sends a double click as two clicks followed by double_click', async () => {
    await page.clock.runFor(1000);
    await page.mouse.move(720, 450);
    await settle(host);
    const mark = host.mark();
    await page.mouse.dblclick(720, 450);
    const got = await inputs(host, mark, 9);
    assert.deepEqual(got.map((e) => e.event + (e.state ? ':' + e.state : '')),
      ['move', 'mouse:down', 'move', 'mouse:up', 'move', 'mouse:down', 'move', 'mouse:up', 'double_click']);
    assert.equal(got[8].button, 'left');
  });

  it('sends one wheel step per wheel event whatever its size', async () => {
    await page.mouse.move(720, 450);
    await settle(host);
    const mark = host.mark();
    await page.mouse.wheel(0, -480);
    await page.mouse.wheel(0, 3);
    await page.mouse.wheel(0, 1200);
    const got = await inputs(host, mark, 3);
    assert.deepEqual(got.filter((e) => e.event === 'wheel').map((e) => e.delta), [1, -1, -1]);
  });

  it('sends physical keys with names, characters and modifiers, and nothing for modifiers alone', async () => {
    await page.mouse.click(720, 450);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'screenStage');
    await settle(host);
    const mark = host.mark();
    const presses = ['Control+a', 'Shift', 'Control', 'Meta+c', 'Shift+A', 'Enter', 'PageDown', 'PageUp', 'F5',
      'Space', 'ArrowLeft', 'Delete', 'Alt+Tab', 'CapsLock', 'Escape'];
    for (const p of presses) await page.keyboard.press(p);
    const m = (ctrl, shift, alt) => ({ ctrl, shift, alt });
    const expected = [
      { key: 'a', char: 'a', mods: m(true, false, false) },
      { key: 'a', char: 'A', mods: m(false, true, false) },
      { key: 'return', char: '', mods: m(false, false, false) },
      { key: 'next', char: '', mods: m(false, false, false) },
      { key: 'prior', char: '', mods: m(false, false, false) },
      { key: 'f5', char: '', mods: m(false, false, false) },
      { key: 'space', char: ' ', mods: m(false, false, false) },
      { key: 'left', char: '', mods: m(false, false, false) },
      { key: 'delete', char: '', mods: m(false, false, false) },
      { key: 'tab', char: '', mods: m(false, false, true) },
      { key: 'capslock', char: '', mods: m(false, false, false) },
      { key: 'escape', char: '', mods: m(false, false, false) }
    ].map((e) => Object.assign({ event: 'key' }, e));
    const got = (await inputs(host, mark, expected.length)).filter((e) => e.event === 'key');
    assert.deepEqual(got, expected);
  });

  it('sends relative moves in touchpad mode after one absolute move on entering', async () => {
    await openSheet(page, 'touchSheet');
    await page.click('#touchpadMode');
    assert.equal(await page.$eval('#touchpadMode', (el) => el.classList.contains('active')), true);
    assert.equal(await page.$eval('#directMode', (el) => el.classList.contains('active')), false);
    assert.equal(await h.text(page, '#modeBadge'), 'ALL SCREENS · TOUCHPAD CONTROL');
    await page.$eval('#sensitivity', (el) => { el.value = '3'; el.dispatchEvent(new Event('input')); });
    assert.equal(await h.text(page, '#sensitivityValue'), '3.0×');
    await closeSheets(page);
    await page.mouse.move(300, 36); // over the session header: leaving the stage forgets the last position
    await page.clock.runFor(1000);
    await settle(host);
    const mark = host.mark();
    await page.mouse.move(700, 400);
    await page.mouse.move(710, 395);
    await page.mouse.move(712.5, 401);
    const got = await inputs(host, mark, 3);
    assert.equal(got[0].event, 'move');
    assert.deepEqual(got.slice(1), [
      { event: 'move_relative', dx: 10, dy: -5, sensitivity: 3 },
      { event: 'move_relative', dx: 2.5, dy: 6, sensitivity: 3 }
    ]);
  });

  it('sends the touch sheet buttons: clicks, double click, scroll, drag lock', async () => {
    await openSheet(page, 'touchSheet');
    await settle(host);
    const mark = host.mark();
    await page.click('#leftClick');
    await page.click('#rightClick');
    await page.click('#doubleClick');
    await page.click('#scrollUp');
    await page.click('#scrollDown');
    const got = await inputs(host, mark, 7);
    assert.deepEqual(got, [
      { event: 'mouse_relative', button: 'left', state: 'down' },
      { event: 'mouse_relative', button: 'left', state: 'up' },
      { event: 'mouse_relative', button: 'right', state: 'down' },
      { event: 'mouse_relative', button: 'right', state: 'up' },
      { event: 'double_click', button: 'left' },
      { event: 'wheel', delta: 3 },
      { event: 'wheel', delta: -3 }
    ]);
    await page.click('#dragLock');
    assert.equal(await page.$eval('#dragLock', (el) => el.classList.contains('active')), true);
    await page.click('#dragLock');
    assert.equal(await page.$eval('#dragLock', (el) => el.classList.contains('active')), false);
    await page.click('#directMode');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'screenStage');
  });

  it('sends on-screen keys and typed text one key per character', async () => {
    await openSheet(page, 'keysSheet');
    await settle(host);
    const mark = host.mark();
    for (const id of ['enterKey', 'backspaceKey', 'tabKey', 'escKey']) await page.click('#' + id);
    await page.fill('#textInput', 'Hi!');
    await page.click('#sendText');
    const none = { ctrl: false, shift: false, alt: false };
    const got = await inputs(host, mark, 7);
    assert.deepEqual(got, [
      ['return', ''], ['backspace', ''], ['tab', ''], ['escape', ''], ['h', 'H'], ['i', 'i'], ['!', '!']
    ].map(([key, char]) => ({ event: 'key', key, char, mods: none })));
    assert.equal(await page.$eval('#textInput', (el) => el.value), '');
  });

  it('shows monitor tiles with the host text escaped and switches monitors', async () => {
    const monitors = [
      { index: 0, label: 'All screens', width: 3840, height: 1080 },
      { index: 1, label: '<img src=x onerror="window.pwned=1">&"\'', width: 1920, height: 1080 },
      { index: 2 }
    ];
    host.send({ type: 'monitor_list', session_id: host.sessionId, monitors, selected: 1 });
    await page.waitForFunction(() => document.querySelectorAll('#monitorGrid .mon').length === 3 &&
      document.querySelector('#monitorGrid .mon.active').dataset.index === '1');
    const tiles = await page.$$eval('#monitorGrid .mon', (els) => els.map((e) => [e.querySelector('b').textContent, e.querySelector('small').textContent, e.classList.contains('active')]));
    assert.deepEqual(tiles, [
      ['All screens', '3840 × 1080', false],
      [monitors[1].label, '1920 × 1080', true],
      ['Screen 2', '? × ?', false]
    ]);
    assert.equal(await page.$$eval('#monitorGrid img', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await h.text(page, '#modeBadge'), monitors[1].label.toUpperCase() + ' · DIRECT CONTROL');

    host.monitors = monitors;
    await openSheet(page, 'screensSheet');
    await settle(host);
    const mark = host.mark();
    await page.click('#monitorGrid .mon[data-index="2"]');
    const sel = await host.waitFor((m) => m.type === 'monitor_select', { from: mark });
    assert.equal(sel.index, 2);
    assert.equal(await h.text(page, '#modeBadge'), 'SCREEN 2 · DIRECT CONTROL');
    await page.waitForFunction(() => document.querySelector('#monitorGrid .mon.active').dataset.index === '2');

    host.send({ type: 'monitor_list', session_id: host.sessionId, monitors: [], selected: 0 });
    await page.waitForFunction(() => document.querySelectorAll('#monitorGrid .mon').length === 0);
    assert.equal(await h.text(page, '#monitorGrid'), 'Screen choices appear when the host reports them.');
  });
});

describe('touch input (390 × 844, coarse pointer)', () => {
  let servers, browser, context, host, page, cdp, frame;
  const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', {
    type, touchPoints: points.map(([x, y], id) => ({ x, y, id }))
  });
  const tap = async (x, y) => { await touch('touchStart', [[x, y]]); await touch('touchEnd', []); };

  before(async () => {
    servers = await h.startServers();
    browser = await h.launchPlainBrowser();
    context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
    frame = await h.makeFrame(context, 1920, 1080, 'Touch input');
    host = await new h.ScriptedHost(servers.relayUrl, { frame }).connect();
    page = await context.newPage();
    await h.openSession(page, servers, host);
    await page.waitForFunction(() => document.getElementById('screen').naturalWidth === 1920);
    cdp = await context.newCDPSession(page);
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
  });
  after(async () => {
    if (host) host.close();
    if (browser) await browser.close();
    if (servers) await servers.stop();
  });

  it('starts in touchpad mode on a coarse pointer with the touch hint', async () => {
    assert.equal(await page.evaluate(() => controlMode), 'touchpad');
    assert.equal(await h.text(page, '#modeBadge'), 'ALL SCREENS · TOUCHPAD CONTROL');
    assert.equal(await h.text(page, '#controlHint'), 'Touch control is active. Use Touchpad or Direct control from the dock.');
    // 1920 × 1080 in 390 × 844: 390 × 219.375, starting 312.3125 px from the top.
    assert.deepEqual(await page.evaluate(() => screenContentRect()), { left: 0, top: 312.3125, width: 390, height: 219.375 });
  });

  it('touchpad: taps click, a quick second tap double-clicks, a third is a click again', async () => {
    await closeSheets(page);
    await page.clock.runFor(1000);
    await settle(host);
    const mark = host.mark();
    await tap(195, 422);
    await tap(195, 422);
    await tap(195, 422);
    await page.clock.runFor(400);
    await tap(195, 422);
    const got = await inputs(host, mark, 7);
    const click = [{ event: 'mouse_relative', button: 'left', state: 'down' }, { event: 'mouse_relative', button: 'left', state: 'up' }];
    assert.deepEqual(got, [...click, { event: 'double_click', button: 'left' }, ...click, ...click]);
  });

  it('touchpad: a finger move sends relative steps and no click', async () => {
    await page.clock.runFor(1000);
    await settle(host);
    const mark = host.mark();
    await touch('touchStart', [[100, 400]]);
    await touch('touchMove', [[101, 400]]);
    await touch('touchMove', [[121, 390]]);
    await touch('touchEnd', []);
    const got = await inputs(host, mark, 2);
    assert.deepEqual(got, [
      { event: 'move_relative', dx: 1, dy: 0, sensitivity: 2.2 },
      { event: 'move_relative', dx: 20, dy: -10, sensitivity: 2.2 }
    ]);
  });

  it('two fingers: a tap is a right click, a drag scrolls by an eighth of the movement', async () => {
    await page.clock.runFor(1000);
    await settle(host);
    let mark = host.mark();
    await touch('touchStart', [[150, 420], [240, 420]]);
    await touch('touchEnd', []);
    let got = await inputs(host, mark, 2);
    assert.deepEqual(got, [
      { event: 'mouse_relative', button: 'right', state: 'down' },
      { event: 'mouse_relative', button: 'right', state: 'up' }
    ]);

    await settle(host);
    mark = host.mark();
    await touch('touchStart', [[150, 500], [240, 500]]);
    await touch('touchMove', [[150, 499], [240, 498]]); // 1.5 px: below the 2 px step
    await touch('touchMove', [[150, 460], [240, 460]]); // up 40 px: +5
    await touch('touchMove', [[150, 472], [240, 472]]); // down 12 px: -1.5
    await touch('touchEnd', []);
    got = await inputs(host, mark, 2);
    assert.deepEqual(got, [{ event: 'wheel', delta: 5 }, { event: 'wheel', delta: -1.5 }]);
  });

  it('drag lock: finger down presses, lifting releases, a still tap then also clicks', async () => {
    await openSheet(page, 'touchSheet');
    await page.click('#dragLock');
    await closeSheets(page);
    await page.clock.runFor(1000);
    await settle(host);
    const mark = host.mark();
    await touch('touchStart', [[200, 420]]);
    await touch('touchMove', [[230, 430]]);
    await touch('touchEnd', []);
    await page.clock.runFor(1000);
    await tap(200, 420);
    const got = await inputs(host, mark, 7);
    assert.deepEqual(got, [
      { event: 'mouse_relative', button: 'left', state: 'down' },
      { event: 'move_relative', dx: 30, dy: 10, sensitivity: 2.2 },
      { event: 'mouse_relative', button: 'left', state: 'up' },
      { event: 'mouse_relative', button: 'left', state: 'down' },
      { event: 'mouse_relative', button: 'left', state: 'up' },
      { event: 'mouse_relative', button: 'left', state: 'down' },
      { event: 'mouse_relative', button: 'left', state: 'up' }
    ]);
    await openSheet(page, 'touchSheet');
    await page.click('#dragLock');
    await closeSheets(page);
  });

  it('direct mode: taps click at the touched point, moves are absolute, bars clamp', async () => {
    await openSheet(page, 'touchSheet');
    await page.click('#directMode');
    await closeSheets(page);
    assert.equal(await h.text(page, '#modeBadge'), 'ALL SCREENS · DIRECT CONTROL');
    await page.clock.runFor(1000);
    await settle(host);
    const mark = host.mark();
    await tap(195, 422);
    await tap(20, 250); // in the bar above the picture
    await touch('touchStart', [[97.5, 367.15625]]);
    await touch('touchMove', [[292.5, 367.15625]]);
    await touch('touchEnd', []);
    const got = await inputs(host, mark, 5);
    assert.deepEqual(got.map((e) => e.event + (e.state ? ':' + e.state : '')),
      ['mouse:down', 'mouse:up', 'mouse:down', 'mouse:up', 'move']);
    assertPoint(got[0], 0.5, 0.5, 'tap down');
    assertPoint(got[1], 0.5, 0.5, 'tap up');
    assertPoint(got[2], 20 / 390, 0, 'tap in the bar');
    assertPoint(got[4], 0.75, 0.25, 'finger move');
    assert.equal(got[0].button, 'left');
  });
});
