'use strict';
// The frame around the viewer: relay choice, connect form, themes and recent device across
// reloads, dock and sheets, the service worker on a secure origin and its absence (with the
// page's own HMAC) on a plain-http LAN-style origin, the manifest, and screenshots.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const h = require('./lib/harness');

// RFC 4231 HMAC-SHA256 test cases 1, 2, 3, 4, 6 and 7 (case 5 is a truncated output).
const RFC4231 = [
  { key: '0b'.repeat(20), data: Buffer.from('Hi There').toString('hex'),
    mac: 'b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7' },
  { key: Buffer.from('Jefe').toString('hex'), data: Buffer.from('what do ya want for nothing?').toString('hex'),
    mac: '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843' },
  { key: 'aa'.repeat(20), data: 'dd'.repeat(50),
    mac: '773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe' },
  { key: '0102030405060708090a0b0c0d0e0f10111213141516171819', data: 'cd'.repeat(50),
    mac: '82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b' },
  { key: 'aa'.repeat(131), data: Buffer.from('Test Using Larger Than Block-Size Key - Hash Key First').toString('hex'),
    mac: '60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54' },
  { key: 'aa'.repeat(131),
    data: Buffer.from('This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm.').toString('hex'),
    mac: '9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2' }
];

// Checks the page's HMAC both at byte level (all vectors) and through the text interface used
// for the challenge (the vectors whose key and data are text, plus random keys and challenges
// compared with the host side's HMAC).
async function checkHmac(page) {
  const bytes = await page.evaluate((cases) => cases.map((c) => {
    const hex = (s) => new Uint8Array(s.match(/../g).map((b) => parseInt(b, 16)));
    return toHex(hmacSha256Bytes(hex(c.key), hex(c.data)));
  }), RFC4231);
  assert.deepEqual(bytes, RFC4231.map((c) => c.mac));

  const textCases = [
    { key: '\x0b'.repeat(20), msg: 'Hi There' },
    { key: 'Jefe', msg: 'what do ya want for nothing?' },
    { key: 'Ä€😀'.repeat(30), msg: 'key longer than a block once UTF-8 encoded' }
  ];
  for (let i = 0; i < 8; i++) {
    textCases.push({ key: crypto.randomBytes(4).toString('hex').toUpperCase().slice(0, 6), msg: crypto.randomBytes(24).toString('hex') });
  }
  const digests = await page.evaluate((cases) => Promise.all(cases.map((c) => hmacHex(c.key, c.msg))), textCases);
  assert.deepEqual(digests, textCases.map((c) => h.hmacHexNode(c.key, c.msg)));
  const fromHost = h.hostHmacHex(textCases.map((c) => ({ keyHex: Buffer.from(c.key).toString('hex'), dataHex: Buffer.from(c.msg).toString('hex') }))
    .concat(RFC4231.map((c) => ({ keyHex: c.key, dataHex: c.data }))));
  if (fromHost) assert.deepEqual(fromHost, digests.concat(RFC4231.map((c) => c.mac)), 'the desktop side computes the same digests');
  else if (process.env.TOLVANE_REQUIRE_HMAC_TOOL === '1') assert.fail('TOLVANE_HMAC_TOOL is not set');
  assert.equal(digests[0], RFC4231[0].mac);
  assert.equal(digests[1], RFC4231[1].mac);
  // SHA-256 of the empty input and of a message spanning several blocks.
  const sha = await page.evaluate(() => [toHex(sha256Bytes(new Uint8Array(0))), toHex(sha256Bytes(new TextEncoder().encode('abc'.repeat(100))))]);
  assert.deepEqual(sha, ['', 'abc'.repeat(100)].map((s) => crypto.createHash('sha256').update(s).digest('hex')));
}

// Records every text the status line takes.
async function recordStatus(page) {
  await page.evaluate(() => {
    window.statusLog = [];
    new MutationObserver(() => window.statusLog.push(document.getElementById('status').textContent))
      .observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
  });
}

describe('viewer shell on a secure origin (127.0.0.1)', () => {
  let servers, browser, host, frame;
  before(async () => {
    servers = await h.startServers();
    browser = await h.launchBrowser();
    frame = await h.makeFrame(browser.context, 1920, 1080, 'Shell test');
    host = await new h.ScriptedHost(servers.relayUrl, { frame }).connect();
  });
  after(async () => {
    if (host) host.close();
    if (browser) await browser.close();
    if (servers) await servers.stop();
  });

  it('has the head, manifest and initial texts', async () => {
    const page = await browser.context.newPage();
    try {
      await page.goto(servers.pageUrl);
      assert.equal(await page.title(), 'Tolvane — Your screens, anywhere');
      assert.equal(await page.$eval('link[rel="manifest"]', (el) => el.getAttribute('href')), 'manifest.webmanifest?v=080');
      const manifest = await (await page.request.get(servers.pageUrl + 'manifest.webmanifest?v=080')).json();
      assert.deepEqual(manifest, {
        name: 'Tolvane Space', short_name: 'Tolvane', start_url: './?app=080', scope: './', display: 'standalone',
        background_color: '#102247', theme_color: '#102247',
        description: 'Touch-first remote access with live screen switching, chat, files and voice.',
        icons: [{ src: 'assets/tolvane-logo-compact.png?v=080', sizes: '512x512', type: 'image/png', purpose: 'any maskable' }]
      });
      const icon = await page.request.get(servers.pageUrl + 'assets/tolvane-logo-compact.png?v=080');
      assert.equal(icon.status(), 200);
      assert.equal(await h.text(page, '#status'), 'Ready — enter the Device ID and one-time key. The host chooses the permissions for this session.');
      assert.equal(await h.text(page, '#loadingTitle'), 'Opening your space…');
      assert.equal(await h.text(page, '#controlState'), 'Checking control…');
      assert.equal(await h.text(page, '#modeBadge'), 'ALL SCREENS · CONTROL');
      assert.equal(await h.text(page, '#fileProgress'), 'Chunked transfer + SHA-256 verification.');
      assert.equal(await h.text(page, '#voiceStatus'), 'Microphone is off.');
      assert.equal(await page.$eval('#screenStage', (el) => el.getAttribute('aria-label')), 'Remote desktop control surface');
      assert.deepEqual(await page.$$eval('#dock button', (els) => els.map((e) => [e.textContent, e.classList.contains('active')])), [
        ['⌁Touch', true], ['▣Screens', false], ['⌨Keys', false], ['◌Chat', false], ['⇅Files', false], ['◉Voice', false], ['•••More', false]]);
    } finally {
      await page.close();
    }
  });

  it('derives the default relay from the page address and tests private hosts', async () => {
    const page = await browser.context.newPage();
    try {
      await page.goto(servers.pageUrl);
      const relays = await page.evaluate(() => [
        'https://relay.example:8443/app/', 'https://viewer.example:8082/', 'http://192.168.1.20:8082/',
        'http://10.0.0.2:8081/', 'http://10.0.0.2:8080/', 'http://viewer.example:9000/', 'http://[::1]:8082/'
      ].map((u) => defaultRelay(new URL(u))));
      assert.deepEqual(relays, [
        'wss://relay.example:8443/relay', 'wss://viewer.example:8082/relay', 'ws://192.168.1.20:8792',
        'ws://10.0.0.2:8788', 'ws://10.0.0.2:8787', 'ws://viewer.example:9000', 'ws://[::1]:8792'
      ]);
      const hosts = { 'localhost': true, '127.0.0.1': true, '10.1.2.3': true, '192.168.0.9': true, '172.16.0.5': true,
        '172.31.9.9': true, '172.15.0.1': false, '172.32.0.1': false, '[::1]': false, 'viewer.example': false, '8.8.8.8': false };
      const got = await page.evaluate((names) => names.map((n) => isPrivateWebHost(n)), Object.keys(hosts));
      assert.deepEqual(got, Object.values(hosts));
      // The page came from 127.0.0.1 on another port: the configuration's relay replaced the default.
      assert.equal(await page.$eval('#relay', (el) => el.value), servers.relayUrl);
    } finally {
      await page.close();
    }
  });

  it('formats the connect fields as they are typed', async () => {
    const page = await browser.context.newPage();
    try {
      await page.goto(servers.pageUrl);
      const idCases = [['1234', '123 4'], ['123456789', '123 456 789'], ['1234567890', '123 456 789'], ['12a3-45b', '123 45'], ['123', '123']];
      for (const [typed, shown] of idCases) {
        await page.fill('#deviceId', '');
        await page.type('#deviceId', typed);
        assert.equal(await page.$eval('#deviceId', (el) => el.value), shown, typed);
      }
      await page.fill('#password', '');
      await page.type('#password', 'ab c1 2');
      assert.equal(await page.$eval('#password', (el) => el.value), 'ABC12');
      await page.fill('#password', '');
      await page.type('#password', 'abcdefghijklmnop');
      assert.equal(await page.$eval('#password', (el) => el.value), 'ABCDEFGHIJKL');
    } finally {
      await page.close();
    }
  });

  it('looks the device up on the LAN from a private host, then opens the relay', async () => {
    const page = await browser.context.newPage();
    try {
      await page.goto(servers.pageUrl);
      await h.waitRelayField(page, servers.relayUrl);
      const lookups = [];
      page.on('request', (r) => { if (r.url().includes('/__tolvane_discover')) lookups.push(r.url()); });
      await recordStatus(page);
      await h.connectFromForm(page, host.deviceId.slice(0, 4) + ' ' + host.deviceId.slice(4), host.key);
      await page.waitForSelector('#sessionView:not([hidden])');
      assert.deepEqual(lookups, [servers.pageUrl + '__tolvane_discover?device_id=' + host.deviceId]);
      const log = await page.evaluate(() => window.statusLog);
      assert.deepEqual(log.slice(0, 3), ['Looking for this device on your LAN…', 'Opening the secure relay…', 'Relay connected. Finding remote PC…']);
      assert.deepEqual(log.slice(3), ['Authenticating…', 'Password verified. Waiting for approval on the PC…']);
      await page.click('#dock button[data-sheet="moreSheet"]');
      await page.click('#endBtn');
    } finally {
      await page.close();
    }
  });

  it('keeps the theme and the recent device across reloads', async () => {
    const page = await browser.context.newPage();
    try {
      await page.goto(servers.pageUrl);
      await page.evaluate(() => { localStorage.removeItem('tolvaneTheme'); localStorage.removeItem('tolvaneRecentDevice'); });
      await page.reload();
      const theme = () => page.evaluate(() => [document.documentElement.getAttribute('data-theme'), localStorage.getItem('tolvaneTheme')]);
      assert.deepEqual(await theme(), [null, 'default']);
      assert.equal(await h.text(page, '#recentDevice'), 'No recent device yet');
      assert.equal(await h.text(page, '#recentHint'), 'Connect once and it appears here.');
      assert.equal(await page.$eval('#recentUse', (el) => el.disabled), true);
      const bg = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim());
      assert.equal(await bg(), '#102247');

      await page.click('#themeBtn');
      assert.deepEqual(await theme(), ['pop', 'pop']);
      assert.equal(await bg(), '#35214f');
      await page.click('#themeBtn');
      assert.deepEqual(await theme(), ['aqua', 'aqua']);
      assert.equal(await bg(), '#103b4a');
      await page.reload();
      assert.deepEqual(await theme(), ['aqua', 'aqua']);
      await page.click('#themeBtn');
      assert.deepEqual(await theme(), [null, 'default']);
      await page.evaluate(() => localStorage.setItem('tolvaneTheme', 'neon'));
      await page.reload();
      await page.click('#themeBtn');
      assert.deepEqual(await theme(), [null, 'default']);

      // Connect once: the device becomes the recent one and survives the end and a reload.
      await h.openSession(page, servers, host);
      await page.click('#dock button[data-sheet="moreSheet"]');
      await page.click('#endBtn');
      await page.reload();
      const pretty = host.deviceId.slice(0, 3) + ' ' + host.deviceId.slice(3, 6) + ' ' + host.deviceId.slice(6);
      assert.equal(await h.text(page, '#recentDevice'), pretty);
      assert.equal(await h.text(page, '#recentHint'), 'Recent on this browser');
      await page.click('#recentUse');
      assert.equal(await page.$eval('#deviceId', (el) => el.value), pretty);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
    } finally {
      await page.close();
    }
  });

  it('opens and closes sheets from the dock and the header', async () => {
    const page = await browser.context.newPage();
    try {
      await h.openSession(page, servers, host);
      const state = () => page.evaluate(() => ({
        open: Array.from(document.querySelectorAll('.sheet.open')).map((s) => s.id),
        active: Array.from(document.querySelectorAll('#dock button.active')).map((b) => b.dataset.sheet)
      }));
      const dock = (id) => page.click('#dock button[data-sheet="' + id + '"]');
      assert.deepEqual(await state(), { open: [], active: ['touchSheet'] });
      await dock('chatSheet');
      assert.deepEqual(await state(), { open: ['chatSheet'], active: ['chatSheet'] });
      await dock('chatSheet');
      assert.deepEqual(await state(), { open: [], active: ['chatSheet'] });
      await dock('chatSheet');
      await dock('filesSheet');
      assert.deepEqual(await state(), { open: ['filesSheet'], active: ['filesSheet'] });
      await page.click('#filesSheet .sheet-close');
      assert.deepEqual(await state(), { open: [], active: ['filesSheet'] });
      await page.click('#quickScreensBtn');
      assert.deepEqual(await state(), { open: ['screensSheet'], active: ['screensSheet'] });
      await page.click('#quickScreensBtn');
      assert.deepEqual(await state(), { open: [], active: [] });
      for (const [id, kicker, title] of [['touchSheet', 'CONTROL MODE', 'Mouse + touch'], ['screensSheet', 'PICK YOUR VIEW', 'Screens'],
        ['keysSheet', 'TYPE REMOTELY', 'Keyboard'], ['chatSheet', 'STAY IN SYNC', 'Session chat'], ['filesSheet', 'DROP IT SAFE', 'Secure files'],
        ['voiceSheet', 'TALK LIVE', 'Voice'], ['moreSheet', 'YOUR SESSION', 'Access + safety']]) {
        assert.equal(await h.text(page, '#' + id + ' .kicker'), kicker);
        assert.equal(await h.text(page, '#' + id + ' h3'), title);
      }

      assert.equal(await h.text(page, '#fullscreenBtn'), 'Full screen');
      await page.click('#fullscreenBtn');
      await page.waitForFunction(() => document.getElementById('fullscreenBtn').textContent === 'Exit full screen');
      await page.click('#fullscreenBtn');
      await page.waitForFunction(() => document.getElementById('fullscreenBtn').textContent === 'Full screen');
      await page.click('#dock button[data-sheet="moreSheet"]');
      await page.click('#endBtn');
    } finally {
      await page.close();
    }
  });

  it('computes the challenge answer with Web Crypto, equal to the RFC 4231 vectors and the host side', async () => {
    const page = await browser.context.newPage();
    try {
      await page.goto(servers.pageUrl);
      assert.equal(await page.evaluate(() => window.isSecureContext && !!crypto.subtle), true);
      await checkHmac(page);
    } finally {
      await page.close();
    }
  });

  it('serves the stored page from the service worker when the web service is gone', async () => {
    // A separate web service, so that stopping it leaves the other tests their own.
    const web = await h.startServers();
    const page = await browser.context.newPage();
    try {
      await page.goto(web.pageUrl);
      await page.evaluate(() => navigator.serviceWorker.ready);
      await page.waitForFunction(() => !!navigator.serviceWorker.controller);
      const reg = await page.evaluate(async () => {
        const r = await navigator.serviceWorker.getRegistration();
        return r.active.scriptURL;
      });
      assert.equal(reg, web.pageUrl + 'service-worker.js?v=071');
      // Controlled now: this load's configuration answer goes through the worker into its cache.
      await page.reload();
      await h.waitRelayField(page, web.relayUrl);
      const cached = await page.evaluate(async () => {
        const names = await caches.keys();
        const keys = await (await caches.open(names[0])).keys();
        return { names, urls: keys.map((k) => new URL(k.url).pathname + new URL(k.url).search) };
      });
      assert.deepEqual(cached.names, ['tolvane-space-v0.8.0-brisel-control']);
      for (const core of ['/', '/manifest.webmanifest', '/assets/tolvane-logo.png', '/assets/tolvane-logo-compact.png', '/__tolvane_config']) {
        assert.ok(cached.urls.includes(core), core + ' cached; have ' + cached.urls.join(' '));
      }

      // Online, a missing file's answer is stored like any other; one under downloads/ is not.
      const online = await page.evaluate(() => Promise.all(['/not-here.txt', '/downloads/not-here.txt']
        .map((u) => fetch(u).then((r) => r.status, () => 'failed'))));
      assert.deepEqual(online, [404, 404]);

      await web.web.stop();
      await page.goto(web.pageUrl + '?app=080');
      assert.equal(await page.title(), 'Tolvane — Your screens, anywhere');
      assert.equal(await page.isVisible('#connectView'), true);
      // The logo and the configuration come from the cache.
      await page.waitForFunction(() => document.querySelector('.logo-chip img').naturalWidth === 1254);
      await h.waitRelayField(page, web.relayUrl);
      // Offline: the stored answer comes back, downloads and never-stored files fail.
      const offline = await page.evaluate(() => Promise.all(['/not-here.txt', '/downloads/not-here.txt', '/never-stored.txt']
        .map((u) => fetch(u).then((r) => r.status, () => 'failed'))));
      assert.deepEqual(offline, [404, 'failed', 'failed']);
    } finally {
      await page.close();
      await web.stop();
    }
  });

  it('takes screenshots at 1440 × 900', async () => {
    const page = await browser.context.newPage();
    try {
      await page.goto(servers.pageUrl);
      await h.waitRelayField(page, servers.relayUrl);
      await page.fill('#deviceId', '123 456 789');
      await h.screenshot(page, 'desktop-1440x900-connect');
      await h.openSession(page, servers, host);
      await page.waitForFunction(() => document.getElementById('screen').naturalWidth === 1920);
      await page.click('#dock button[data-sheet="screensSheet"]');
      await page.waitForTimeout(300);
      await h.screenshot(page, 'desktop-1440x900-session-screens');
      await page.click('#dock button[data-sheet="moreSheet"]');
      await page.waitForTimeout(300);
      await h.screenshot(page, 'desktop-1440x900-session-more');
      await page.click('#endBtn');
    } finally {
      await page.close();
    }
  });
});

describe('viewer shell on a plain-http LAN-style origin', () => {
  let servers, browser, host, frame, origin;
  before(async () => {
    servers = await h.startServers();
    // A host name that Chromium maps to loopback: not localhost, so not a secure context.
    browser = await h.launchBrowser(['--host-resolver-rules=MAP tolvane-lan.test 127.0.0.1']);
    frame = await h.makeFrame(browser.context, 1920, 1080, 'Plain http');
    host = await new h.ScriptedHost(servers.relayUrl, { frame }).connect();
    origin = 'http://tolvane-lan.test:' + servers.webPort + '/';
  });
  after(async () => {
    if (host) host.close();
    if (browser) await browser.close();
    if (servers) await servers.stop();
  });

  it('registers no worker and answers the challenge with its own HMAC', async () => {
    const page = await browser.context.newPage();
    try {
      await page.goto(origin);
      assert.deepEqual(await page.evaluate(() => [window.isSecureContext, 'serviceWorker' in navigator, !!(window.crypto && crypto.subtle)]),
        [false, false, false]);
      assert.match(await page.evaluate(() => localStorage.getItem('tolvaneViewerTrustId')), /^[0-9a-f]{11,}$/);
      await checkHmac(page);

      const lookups = [];
      page.on('request', (r) => { if (r.url().includes('/__tolvane_discover')) lookups.push(r.url()); });
      await h.waitRelayField(page, servers.relayUrl);
      await recordStatus(page);
      await h.connectFromForm(page, host.deviceId, host.key.toLowerCase());
      await page.waitForSelector('#sessionView:not([hidden])');
      assert.equal(host.digestChecks.at(-1).ok, true);
      assert.deepEqual(lookups, [], 'a public host name skips the LAN lookup');
      const log = await page.evaluate(() => window.statusLog);
      assert.deepEqual(log.slice(0, 2), ['Finding this device through the secure Internet relay…', 'Opening the secure relay…']);
      await page.waitForFunction(() => document.getElementById('screen').naturalWidth === 1920);
      await page.click('#dock button[data-sheet="moreSheet"]');
      await page.click('#endBtn');
    } finally {
      await page.close();
    }
  });
});

describe('screenshots on a phone (390 × 844, touch)', () => {
  let servers, browser, context, host, frame;
  before(async () => {
    servers = await h.startServers();
    browser = await h.launchPlainBrowser();
    context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
    frame = await h.makeFrame(context, 1920, 1080, 'Phone view');
    host = await new h.ScriptedHost(servers.relayUrl, { frame }).connect();
  });
  after(async () => {
    if (host) host.close();
    if (browser) await browser.close();
    if (servers) await servers.stop();
  });

  it('lays out the connect view and the session with its bottom sheets', async () => {
    const page = await context.newPage();
    try {
      await page.goto(servers.pageUrl);
      await h.waitRelayField(page, servers.relayUrl);
      // The document never scrolls; the connect view scrolls inside.
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= 390), true);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), 'hidden');
      await h.screenshot(page, 'phone-390x844-connect');
      await h.openSession(page, servers, host);
      await page.waitForFunction(() => document.getElementById('screen').naturalWidth === 1920);
      // At this width the control pill and the header's Screens and Full screen buttons are hidden.
      assert.deepEqual(await page.evaluate(() => ['controlState', 'quickScreensBtn', 'fullscreenBtn'].map((id) => getComputedStyle(document.getElementById(id)).display)),
        ['none', 'none', 'none']);
      await h.screenshot(page, 'phone-390x844-session');
      await page.tap('#dock button[data-sheet="touchSheet"]');
      await page.waitForTimeout(300);
      const sheet = await page.$eval('#touchSheet', (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right }; });
      assert.deepEqual(sheet, { left: 6, right: 384 });
      await h.screenshot(page, 'phone-390x844-touch-sheet');
      await page.tap('#dock button[data-sheet="screensSheet"]');
      await page.waitForTimeout(300);
      await h.screenshot(page, 'phone-390x844-screens-sheet');
    } finally {
      await page.close();
    }
  });
});
