'use strict';
// Session flow of the browser viewer against the real relay and web service: connect, challenge,
// approval, frames, denials, resume after reloads and dropped sockets, idle warning, ending.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

// Every test gets a context of its own: its own storage, and its own clock for the tests that
// stop or move the page's time.
async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  return context.newPage();
}

describe('viewer session flow', () => {
  let servers, browser, frame;
  before(async () => {
    servers = await h.startServers();
    browser = await h.launchPlainBrowser();
    frame = await h.makeFrame(await browser.newContext(), 1920, 1080, 'Remote desktop');
  });
  after(async () => {
    if (browser) await browser.close();
    if (servers) await servers.stop();
  });

  it('connects, answers the challenge, is approved and shows frames and monitors', async () => {
    const host = await new h.ScriptedHost(servers.relayUrl, { frame }).connect();
    const page = await newPage(browser);
    try {
      await page.goto(servers.pageUrl);
      await h.waitRelayField(page, servers.relayUrl);
      // Typed with blanks and in lower case: the form sends nine digits and the upper-cased key.
      await h.connectFromForm(page, host.deviceId.slice(0, 3) + ' ' + host.deviceId.slice(3), ' ' + host.key.toLowerCase() + ' ');
      const req = await host.waitFor((m) => m.type === 'session_request');
      const trustId = await page.evaluate(() => localStorage.getItem('tolvaneViewerTrustId'));
      assert.match(trustId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
      assert.equal(req.viewer_trust_id, trustId);

      await page.waitForSelector('#sessionView:not([hidden])');
      const check = host.digestChecks[0];
      assert.ok(check.ok, 'digest accepted by the host');
      assert.equal(check.digest, h.hmacHexNode(host.key, check.challenge));
      assert.equal(await h.text(page, '#resumeState'), 'Connected');
      assert.equal(await h.text(page, '#controlState'), '● CONTROL ENABLED');
      assert.deepEqual(await page.$$eval('#permPills .pill', (els) => els.map((e) => [e.textContent, e.classList.contains('on')])),
        [['✓ view', true], ['✓ control', true], ['✓ chat', true], ['× files', false], ['× audio', false]]);
      assert.equal(await page.isVisible('#connectView'), false);

      await page.waitForFunction(() => document.getElementById('screen').naturalWidth === 1920);
      assert.equal(await page.$eval('#screen', (el) => el.naturalHeight), 1080);

      const tiles = await page.$$eval('#monitorGrid .mon', (els) => els.map((e) => [e.querySelector('b').textContent, e.querySelector('small').textContent, e.classList.contains('active')]));
      assert.deepEqual(tiles, [['All screens', '3840 × 1080', true], ['Screen 1', '1920 × 1080', false], ['Screen 2', '1920 × 1080', false]]);
      assert.equal(await h.text(page, '#modeBadge'), 'ALL SCREENS · DIRECT CONTROL');

      const rec = JSON.parse(await page.evaluate(() => localStorage.getItem('tolvaneResume')));
      assert.equal(rec.sid, host.sessionId);
      assert.match(rec.token, /^[A-Za-z0-9_-]{43}$/);
      assert.equal(rec.relay, servers.relayUrl);
      assert.ok(Math.abs(Date.now() - rec.ts) < 600000);
      assert.equal(await page.evaluate(() => localStorage.getItem('tolvaneRecentDevice')), host.deviceId);

      // A second frame replaces the first.
      const small = await h.makeFrame(page.context(), 800, 600, 'Second frame');
      host.sendFrame(small);
      await page.waitForFunction(() => document.getElementById('screen').naturalWidth === 800);
    } finally {
      await page.context().close();
      host.close();
    }
  });

  it('shows the refusal texts of the form, the relay and the host, and connects on a later try', async () => {
    const host = await new h.ScriptedHost(servers.relayUrl).connect();
    const decliner = await new h.ScriptedHost(servers.relayUrl, { decision: 'decline' }).connect();
    const page = await newPage(browser);
    const deadPort = await h.freePort();
    try {
      await page.goto(servers.pageUrl);
      await h.waitRelayField(page, servers.relayUrl);
      const cases = [
        { device: '12345678', key: 'ABC123', status: 'Enter a 9-digit ID and temporary password.' },
        { device: host.deviceId, key: '   ', status: 'Enter a 9-digit ID and temporary password.' },
        { device: host.deviceId, key: 'WRONG1', status: 'Incorrect password.' },
        { device: decliner.deviceId, key: decliner.key, status: 'Host declined the request.' },
        { device: '999999999', key: 'ABC123', status: 'Device is offline or the ID is incorrect.' },
        { device: host.deviceId, key: host.key, relay: 'ftp://127.0.0.1/relay', status: 'Invalid relay address.' },
        { device: host.deviceId, key: host.key, relay: 'ws://127.0.0.1:' + deadPort, status: 'Disconnected from relay.' }
      ];
      for (const c of cases) {
        await page.evaluate((r) => { document.getElementById('relay').value = r; }, c.relay || servers.relayUrl);
        await h.connectFromForm(page, c.device, c.key);
        await page.waitForFunction((s) => document.getElementById('status').textContent === s, c.status);
        await page.waitForFunction(() => !document.getElementById('connectBtn').disabled);
        assert.equal(await page.$eval('#status', (el) => el.className), 'status bad', c.status);
        assert.equal(await page.isVisible('#connectView'), true);
        assert.equal(await page.isHidden('#loadingOverlay'), true);
      }
      // The wrong key never reached approval; the right one does, from the same form.
      assert.deepEqual(host.digestChecks.map((c) => c.ok), [false]);
      await page.evaluate((r) => { document.getElementById('relay').value = r; }, servers.relayUrl);
      await h.connectFromForm(page, host.deviceId, host.key);
      await page.waitForSelector('#sessionView:not([hidden])');
      assert.deepEqual(host.digestChecks.map((c) => c.ok), [false, true]);
      // The sockets of the refused attempts were closed when replaced; none of them may have
      // rewritten the status line or paused the live session since.
      assert.equal(await h.text(page, '#resumeState'), 'Connected');
    } finally {
      await page.context().close();
      host.close();
      decliner.close();
    }
  });

  it('restores the session on a reload within one hour and not after it', async () => {
    const host = await new h.ScriptedHost(servers.relayUrl, { frame }).connect();
    const page = await newPage(browser);
    try {
      await h.openSession(page, servers, host);
      const first = JSON.parse(await page.evaluate(() => localStorage.getItem('tolvaneResume')));
      const mark = host.mark();
      await page.reload();
      await host.waitFor((m) => m.type === 'viewer_resumed', { from: mark });
      await page.waitForFunction(() => document.getElementById('resumeState').textContent === 'Resumed securely');
      assert.equal(await page.isVisible('#sessionView'), true);
      assert.equal(await page.isVisible('#connectView'), false);
      assert.deepEqual(await page.$$eval('#chatLog .line', (els) => els.map((e) => [e.textContent, e.className])),
        [['Session securely resumed after device sleep/lock.', 'line system']]);
      assert.ok(host.since(mark, 'viewer_suspended').length === 1);
      assert.equal(host.since(mark, 'session_request').length, 0, 'no new session was asked for');
      const second = JSON.parse(await page.evaluate(() => localStorage.getItem('tolvaneResume')));
      assert.equal(second.sid, first.sid);
      assert.notEqual(second.token, first.token);
      // Frames of the resumed session are shown.
      host.sendFrame(await h.makeFrame(page.context(), 640, 480, 'after resume'));
      await page.waitForFunction(() => document.getElementById('screen').naturalWidth === 640);

      // An hour and a bit later the record is too old: the reload shows the connect view.
      const late = host.mark();
      await page.clock.setSystemTime(Date.now() + 3600 * 1000 + 5000);
      await page.reload();
      await page.waitForSelector('#connectView:not([hidden])');
      assert.equal(await page.isHidden('#sessionView'), true);
      assert.equal(await page.isHidden('#loadingOverlay'), true);
      // The stale record stays until the next write or removal.
      assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('tolvaneResume'))).sid, first.sid);
      assert.equal(host.since(late, 'viewer_resumed').length, 0);
    } finally {
      await page.context().close();
      host.close();
    }
  });

  it('pauses when the relay drops the socket and resumes by itself', async () => {
    const host = await new h.ScriptedHost(servers.relayUrl, { frame }).connect();
    const page = await newPage(browser);
    try {
      await h.openSession(page, servers, host);
      const mark = host.mark();
      // A message over the relay's size limit makes the relay close this viewer's connection.
      await page.evaluate(() => ws.send('x'.repeat(2 * 1024 * 1024 + 1)));
      await page.waitForFunction(() => document.getElementById('resumeState').textContent === 'Paused · reconnecting');
      assert.equal(await h.text(page, '#loadingTitle'), 'Connection paused — reconnecting…');
      await host.waitFor((m) => m.type === 'viewer_suspended', { from: mark });
      await host.waitFor((m) => m.type === 'viewer_resumed', { from: mark });
      await page.waitForFunction(() => document.getElementById('resumeState').textContent === 'Resumed securely');
      assert.equal(await page.isHidden('#loadingOverlay'), true);
      // The resumed connection carries input to the host again.
      const before = host.mark();
      await page.click('#dock button[data-sheet="touchSheet"]');
      await page.click('#scrollUp');
      const wheel = await host.waitFor((m) => m.type === 'input', { from: before });
      assert.equal(wheel.event, 'wheel');
      assert.equal(wheel.delta, 3);
    } finally {
      await page.context().close();
      host.close();
    }
  });

  it('resumes at once when the page becomes visible or the browser goes online', async () => {
    const host = await new h.ScriptedHost(servers.relayUrl, { frame }).connect();
    const page = await newPage(browser);
    try {
      await h.openSession(page, servers, host);
      // With the page's clock stopped the 1,800 ms timer never fires: only the events can resume.
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 60000);
      for (const fire of [
        () => document.dispatchEvent(new Event('visibilitychange')),
        () => window.dispatchEvent(new Event('online'))
      ]) {
        const mark = host.mark();
        await page.evaluate(() => ws.send('x'.repeat(2 * 1024 * 1024 + 1)));
        await page.waitForFunction(() => document.getElementById('resumeState').textContent === 'Paused · reconnecting');
        await host.waitFor((m) => m.type === 'viewer_suspended', { from: mark });
        assert.equal(host.since(mark, 'viewer_resumed').length, 0);
        await page.evaluate(fire);
        await host.waitFor((m) => m.type === 'viewer_resumed', { from: mark });
        await page.waitForFunction(() => document.getElementById('resumeState').textContent === 'Resumed securely');
        assert.equal(await page.evaluate(() => reconnectTimer), null);
      }
    } finally {
      await page.context().close();
      host.close();
    }
  });

  it('asks for a fresh session when the socket drops before approval', async () => {
    const host = await new h.ScriptedHost(servers.relayUrl, { frame, holdRequests: 1 }).connect();
    const page = await newPage(browser);
    try {
      await page.goto(servers.pageUrl);
      await h.waitRelayField(page, servers.relayUrl);
      await h.connectFromForm(page, host.deviceId, host.key);
      const first = await host.waitFor((m) => m.type === 'session_request');
      await page.waitForFunction(() => document.getElementById('status').textContent === 'Authenticating…');
      // Nothing was approved yet, so the overlay offers no end button.
      assert.equal(await page.isVisible('#overlayEndBtn'), false);
      await page.evaluate(() => ws.send('x'.repeat(2 * 1024 * 1024 + 1)));
      // The resume attempt has a session ID but no token: it sends request_session for the
      // Device ID still in the field, and this time the host answers.
      const second = await host.waitFor((m) => m.type === 'session_request' && m.session_id !== first.session_id);
      assert.equal(second.viewer_trust_id, first.viewer_trust_id);
      await page.waitForSelector('#sessionView:not([hidden])');
      assert.equal(await h.text(page, '#resumeState'), 'Connected');
      assert.equal(host.digestChecks.length, 1);
    } finally {
      await page.context().close();
      host.close();
    }
  });

  it('ends a paused session with the end button and opens no new socket', async () => {
    const host = await new h.ScriptedHost(servers.relayUrl, { frame }).connect();
    const page = await newPage(browser);
    try {
      await h.openSession(page, servers, host);
      const mark = host.mark();
      await page.evaluate(() => ws.send('x'.repeat(2 * 1024 * 1024 + 1)));
      await page.waitForFunction(() => document.getElementById('resumeState').textContent === 'Paused · reconnecting');
      // The overlay covers the dock while paused; its own end button is the way out.
      await page.click('#overlayEndBtn');
      assert.equal(await h.text(page, '#status'), 'Session ended.');
      assert.equal(await page.isVisible('#connectView'), true);
      assert.equal(await page.evaluate(() => localStorage.getItem('tolvaneResume')), null);
      assert.equal(await page.evaluate(() => reconnectTimer === null && ws === null), true);
      // Longer than the reconnect delay: no attempt may follow.
      await h.sleep(2600);
      assert.equal(host.since(mark, 'viewer_resumed').length, 0);
      assert.equal(await page.evaluate(() => ws), null);
      assert.equal(await h.text(page, '#status'), 'Session ended.');
    } finally {
      await page.context().close();
      host.close();
    }
  });

  it('ends by the end button, by the host, and on a refused resume, with their texts', async () => {
    const host = await new h.ScriptedHost(servers.relayUrl).connect();
    const page = await newPage(browser);
    try {
      // End button: the host hears the viewer's reason.
      await h.openSession(page, servers, host);
      let mark = host.mark();
      await page.click('#dock button[data-sheet="moreSheet"]');
      await page.click('#endBtn');
      const end = await host.waitFor((m) => m.type === 'session_end', { from: mark });
      assert.equal(end.reason, 'Viewer ended session.');
      assert.equal(await h.text(page, '#status'), 'Session ended.');
      assert.equal(await page.$eval('#status', (el) => el.className), 'status');
      assert.equal(await page.evaluate(() => localStorage.getItem('tolvaneResume')), null);

      // Host ends: its reason, not a disconnection message.
      await h.connectFromForm(page, host.deviceId, host.key);
      await page.waitForSelector('#sessionView:not([hidden])');
      host.send({ type: 'session_end', session_id: host.sessionId, reason: 'Host stopped sharing.' });
      await page.waitForSelector('#connectView:not([hidden])');
      assert.equal(await h.text(page, '#status'), 'Host stopped sharing.');
      await h.sleep(300);
      assert.equal(await h.text(page, '#status'), 'Host stopped sharing.');

      // A stored record whose token the relay does not know: resume refused, record removed.
      await h.connectFromForm(page, host.deviceId, host.key);
      await page.waitForSelector('#sessionView:not([hidden])');
      await page.evaluate(() => {
        const rec = JSON.parse(localStorage.getItem('tolvaneResume'));
        rec.token = 'A'.repeat(43);
        localStorage.setItem('tolvaneResume', JSON.stringify(rec));
      });
      await page.reload();
      await page.waitForFunction(() => document.getElementById('status').textContent === 'Secure resume token is invalid or expired.');
      assert.equal(await page.isVisible('#connectView'), true);
      assert.equal(await page.evaluate(() => localStorage.getItem('tolvaneResume')), null);
    } finally {
      await page.context().close();
      host.close();
    }
  });

  it('shows permission pills and view-only state, and sends no input without control', async () => {
    const perms = { view: true, control: false, chat: true, files: true, audio: false };
    const host = await new h.ScriptedHost(servers.relayUrl, { frame, permissions: perms }).connect();
    const page = await newPage(browser);
    try {
      await h.openSession(page, servers, host);
      assert.deepEqual(await page.$$eval('#permPills .pill', (els) => els.map((e) => e.textContent)),
        ['✓ view', '× control', '✓ chat', '✓ files', '× audio']);
      assert.equal(await h.text(page, '#controlState'), '● VIEW ONLY');
      assert.equal(await page.$eval('#controlState', (el) => el.classList.contains('off')), true);
      assert.equal(await h.text(page, '#modeBadge'), 'ALL SCREENS · VIEW ONLY');
      assert.equal(await h.text(page, '#controlHint'), 'The host granted view-only access. Ask the host to enable “Control mouse & keyboard”.');
      assert.equal(await page.$eval('#controlHint', (el) => el.classList.contains('blocked')), true);
      assert.equal(await page.$eval('#screenStage', (el) => el.classList.contains('viewOnly')), true);
      await page.waitForFunction(() => document.getElementById('screen').naturalWidth === 1920);

      const mark = host.mark();
      await page.mouse.move(700, 450);
      await page.mouse.click(700, 450);
      await page.mouse.dblclick(600, 400);
      await page.mouse.wheel(0, -200);
      await page.keyboard.press('a');
      await page.click('#dock button[data-sheet="touchSheet"]');
      await page.click('#leftClick');
      await page.click('#doubleClick');
      await page.click('#dock button[data-sheet="keysSheet"]');
      await page.click('#enterKey');
      // The scroll button sends without the page's own check; the relay refuses it, and since it
      // handles one connection's messages in order, one refusal means nothing else was sent.
      await page.click('#dock button[data-sheet="touchSheet"]');
      await page.click('#scrollDown');
      await page.waitForFunction(() => document.querySelectorAll('#chatLog .line').length > 0);
      await h.sleep(200);
      assert.deepEqual(await page.$$eval('#chatLog .line', (els) => els.map((e) => e.textContent)),
        ['Permission denied by host: input']);
      assert.equal(host.since(mark, 'input').length, 0);
    } finally {
      await page.context().close();
      host.close();
    }
  });
});

describe('idle warning', () => {
  let servers, browser;
  before(async () => {
    // A warning threshold as long as the idle limit makes the relay warn at its next pass.
    servers = await h.startServers({ TOLVANE_IDLE_LOW: '3600', TOLVANE_IDLE_WARN: '3600' });
    browser = await h.launchPlainBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (servers) await servers.stop();
  });

  it('shows the remaining minutes and hides the warning on the keepalive acknowledgement', async () => {
    const host = await new h.ScriptedHost(servers.relayUrl).connect();
    const page = await newPage(browser);
    try {
      await h.openSession(page, servers, host);
      await page.waitForSelector('#idleWarning:not([hidden])', { timeout: 30000 });
      const warning = await host.waitFor((m) => m.type === 'session_idle_warning');
      assert.equal(await h.text(page, '#idleText'), 'Idle relay window: ' + Math.ceil(warning.remaining_seconds / 60) + ' min remaining');
      assert.equal(await h.text(page, '#idleText'), 'Idle relay window: 60 min remaining');
      const mark = host.mark();
      await page.click('#keepAlive');
      await page.waitForSelector('#idleWarning', { state: 'hidden' });
      await host.waitFor((m) => m.type === 'session_activity', { from: mark });
    } finally {
      await page.context().close();
      host.close();
    }
  });

  it('computes the minutes from what the relay sends, 300 seconds standing in for none', async () => {
    const page = await newPage(browser);
    try {
      await page.goto(servers.pageUrl);
      const cases = [[290, '5'], [61, '2'], [undefined, '5'], [0, '5'], [3599, '60']];
      for (const [seconds, minutes] of cases) {
        const shown = await page.evaluate((s) => {
          sid = 'sess_0000000000000000';
          const m = { type: 'session_idle_warning', session_id: sid };
          if (s !== null) m.remaining_seconds = s;
          handleMessage({ data: JSON.stringify(m) });
          return document.getElementById('idleText').textContent;
        }, seconds === undefined ? null : seconds);
        assert.equal(shown, 'Idle relay window: ' + minutes + ' min remaining', String(seconds));
      }
    } finally {
      await page.context().close();
    }
  });
});
