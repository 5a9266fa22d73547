'use strict';
// Shared pieces of the browser viewer tests: the real relay and web service on free loopback
// ports, headless Chromium, and a scripted host that speaks the relay protocol.
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const WebSocket = require('ws');

const RELAY_BIN = process.env.TOLVANE_RELAY_BIN;
const WEB_BIN = process.env.TOLVANE_WEB_BIN;
const CHROMIUM = process.env.TOLVANE_CHROMIUM || '/usr/bin/chromium';
const SCREENSHOT_DIR = process.env.TOLVANE_SCREENSHOT_DIR || path.join(os.tmpdir(), 'tolvane-screenshots');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function waitForTcp(port, deadlineMs) {
  const until = Date.now() + deadlineMs;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(); });
      s.once('error', () => {
        s.destroy();
        if (Date.now() > until) reject(new Error('port ' + port + ' never accepted'));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

// Starts an executable, collects its output and waits until its port accepts connections.
class Service {
  constructor(name, bin, env, port) {
    this.name = name;
    this.port = port;
    this.output = '';
    this.proc = spawn(bin, [], { env: Object.assign({}, process.env, env), stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.output += d; });
    this.proc.stderr.on('data', (d) => { this.output += d; });
    this.exited = new Promise((r) => this.proc.once('exit', r));
  }
  async ready() {
    await Promise.race([
      waitForTcp(this.port, 20000),
      this.exited.then((code) => { throw new Error(this.name + ' exited early (' + code + '):\n' + this.output); })
    ]);
  }
  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill('SIGTERM');
    const done = await Promise.race([this.exited.then(() => true), sleep(3000).then(() => false)]);
    if (!done) { this.proc.kill('SIGKILL'); await this.exited; }
  }
}

// One relay and one web service configured to send browsers to that relay: through the
// service's configuration by default, or only through LAN discovery with { lan: true } (which
// broadcasts, so only inside a network namespace of the test's own).
async function startServers(relayEnv = {}, opts = {}) {
  if (!RELAY_BIN || !WEB_BIN) throw new Error('TOLVANE_RELAY_BIN and TOLVANE_WEB_BIN must name the executables');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-browser-'));
  const relayPort = await freePort();
  const discoveryPort = String(await freePort());
  const discovery = opts.lan ? '1' : '0';
  const relay = new Service('relay_server', RELAY_BIN, Object.assign({
    PORT: String(relayPort),
    TOLVANE_REGISTRY_PATH: path.join(tmp, 'registry.json'),
    TOLVANE_REQUIRE_HOST_TOKEN: '1',
    TOLVANE_ENABLE_LAN_DISCOVERY: discovery,
    TOLVANE_DISCOVERY_PORT: discoveryPort
  }, relayEnv), relayPort);
  await relay.ready();
  const webPort = await freePort();
  const relayUrl = 'ws://127.0.0.1:' + relayPort;
  const web = new Service('web_server', WEB_BIN, {
    TOLVANE_WEB_PORT: String(webPort),
    PORT: String(relayPort),
    TOLVANE_PUBLIC_RELAY: opts.lan ? '' : relayUrl,
    TOLVANE_ENABLE_LAN_DISCOVERY: discovery,
    TOLVANE_DISCOVERY_PORT: discoveryPort
  }, webPort);
  await web.ready();
  return {
    relay, web, relayUrl, relayPort, webPort, tmp,
    pageUrl: 'http://127.0.0.1:' + webPort + '/',
    async stop() {
      await web.stop();
      await relay.stop();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  };
}

async function launchBrowser(extraArgs = []) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'].concat(extraArgs),
    viewport: { width: 1440, height: 900 }
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    }
  };
}

// A browser without a persistent profile, for contexts with their own device settings.
async function launchPlainBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'].concat(extraArgs)
  });
}

// The desktop client's own HMAC (the small tool built from the shared core), when the build
// provides it: [{ keyHex, dataHex }] to digests.
function hostHmacHex(cases) {
  const tool = process.env.TOLVANE_HMAC_TOOL;
  if (!tool) return null;
  const input = cases.map((c) => (c.keyHex || '-') + ' ' + (c.dataHex || '-') + '\n').join('');
  const res = require('node:child_process').spawnSync(tool, [], { input });
  if (res.status !== 0) throw new Error('hmac tool failed: ' + res.stderr);
  return res.stdout.toString().trim().split('\n');
}

function hmacHexNode(key, message) {
  return crypto.createHmac('sha256', Buffer.from(key, 'utf8')).update(Buffer.from(message, 'utf8')).digest('hex');
}

let nextDevice = 100000000 + (process.pid % 1000) * 1000;
function newDeviceId() { nextDevice += 7; return String(nextDevice); }

const DEFAULT_PERMISSIONS = { view: true, control: true, chat: true, files: false, audio: false };

// The host end of sessions, as the desktop client plays it: registers, challenges every request,
// checks the digest and then approves or denies as the test asks.
class ScriptedHost {
  constructor(relayUrl, opts = {}) {
    this.relayUrl = relayUrl;
    this.deviceId = opts.deviceId || newDeviceId();
    this.key = opts.key || 'K7Q2ZP';
    this.hostToken = crypto.randomBytes(32).toString('base64url');
    this.decision = opts.decision || 'approve'; // or 'decline'
    this.permissions = opts.permissions || DEFAULT_PERMISSIONS;
    this.frame = opts.frame || null;
    this.monitors = opts.monitors || [
      { index: 0, label: 'All screens', left: 0, top: 0, width: 3840, height: 1080 },
      { index: 1, label: 'Screen 1', left: 0, top: 0, width: 1920, height: 1080 },
      { index: 2, label: 'Screen 2', left: 1920, top: 0, width: 1920, height: 1080 }
    ];
    this.received = [];
    this.waiters = [];
    this.challenges = new Map();
    this.digestChecks = [];
    // How many session requests to leave unanswered (a host that has not challenged yet).
    this.holdRequests = opts.holdRequests || 0;
  }

  async connect() {
    this.sock = new WebSocket(this.relayUrl);
    this.sock.on('message', (data) => this._onMessage(JSON.parse(data.toString())));
    await new Promise((res, rej) => { this.sock.once('open', res); this.sock.once('error', rej); });
    await this.waitFor((m) => m.type === 'hello');
    this.send({ type: 'register_host', device_id: this.deviceId, host_token: this.hostToken });
    await this.waitFor((m) => m.type === 'host_registered');
    return this;
  }

  send(msg) { this.sock.send(JSON.stringify(msg)); }

  _onMessage(m) {
    this.received.push(m);
    if (m.type === 'session_request' && this.holdRequests > 0) {
      this.holdRequests--;
    } else if (m.type === 'session_request') {
      const challenge = crypto.randomBytes(24).toString('hex');
      this.challenges.set(m.session_id, challenge);
      this.send({ type: 'challenge', session_id: m.session_id, challenge });
    } else if (m.type === 'challenge_response') {
      const challenge = this.challenges.get(m.session_id);
      this.challenges.delete(m.session_id);
      const expected = challenge ? hmacHexNode(this.key, challenge) : '';
      const got = Buffer.from(String(m.digest || ''));
      const ok = !!challenge && got.length === expected.length && crypto.timingSafeEqual(got, Buffer.from(expected));
      this.digestChecks.push({ sessionId: m.session_id, challenge, digest: m.digest, ok });
      if (!ok) {
        this.send({ type: 'session_denied', session_id: m.session_id, reason: 'Incorrect password.' });
      } else if (this.decision === 'decline') {
        this.send({ type: 'session_denied', session_id: m.session_id, reason: 'Host declined the request.' });
      } else {
        this.sessionId = m.session_id;
        this.send({ type: 'session_approved', session_id: m.session_id, permissions: this.permissions,
          session_options: { keep_approved: false } });
        this.send({ type: 'screen_meta', session_id: m.session_id, left: 0, top: 0, width: 3840, height: 1080 });
        this.send({ type: 'monitor_list', session_id: m.session_id, monitors: this.monitors, selected: 0 });
        if (this.frame) this.sendFrame(this.frame);
      }
    } else if (m.type === 'monitor_select') {
      this.send({ type: 'screen_meta', session_id: m.session_id, left: 0, top: 0, width: 1920, height: 1080 });
      this.send({ type: 'monitor_list', session_id: m.session_id, monitors: this.monitors, selected: m.index });
    }
    for (const w of this.waiters.slice()) {
      if (w.pred(m)) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        w.resolve(m);
      }
    }
  }

  sendFrame(data) { this.send({ type: 'frame', session_id: this.sessionId, data }); }

  // Resolves with the first message (already received since `from`, or arriving later) that matches.
  waitFor(pred, { from = 0, timeout = 15000 } = {}) {
    const seen = this.received.slice(from).find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      this.waiters.push(w);
      setTimeout(() => {
        const i = this.waiters.indexOf(w);
        if (i >= 0) {
          this.waiters.splice(i, 1);
          reject(new Error('host: no matching message; received types: ' + this.received.map((x) => x.type).join(',')));
        }
      }, timeout);
    });
  }

  mark() { return this.received.length; }
  since(mark, type) { return this.received.slice(mark).filter((m) => !type || m.type === type); }
  inputsSince(mark) { return this.since(mark, 'input').map((m) => { const c = Object.assign({}, m); delete c.type; delete c.session_id; return c; }); }

  close() { try { this.sock.close(); } catch (e) { /* already closed */ } }
}

// A JPEG drawn by the browser itself: a mock desktop with a label, so screenshots show something.
async function makeFrame(context, width, height, label) {
  const page = await context.newPage();
  const data = await page.evaluate(([w, h, text]) => {
    const c = document.createElement('canvas');
    c.width = w; c.height = h;
    const g = c.getContext('2d');
    const grad = g.createLinearGradient(0, 0, w, h);
    grad.addColorStop(0, '#1b6ca8'); grad.addColorStop(1, '#3b2f7a');
    g.fillStyle = grad; g.fillRect(0, 0, w, h);
    g.fillStyle = 'rgba(255,255,255,.92)';
    g.fillRect(w * 0.1, h * 0.12, w * 0.5, h * 0.6);
    g.fillStyle = '#223'; g.font = 'bold ' + Math.round(h / 14) + 'px sans-serif';
    g.fillText(text, w * 0.13, h * 0.25);
    g.fillStyle = '#0c1424'; g.fillRect(0, h - h / 20, w, h / 20);
    g.fillStyle = '#ffcc33'; g.fillRect(w - 40, 0, 40, 40);
    return c.toDataURL('image/jpeg', 0.8).split(',')[1];
  }, [width, height, label]);
  await page.close();
  return data;
}

// Fills the connect form the way a person would and presses connect.
async function connectFromForm(page, deviceId, key) {
  await page.fill('#deviceId', '');
  await page.type('#deviceId', deviceId);
  await page.fill('#password', '');
  await page.type('#password', key);
  await page.click('#connectBtn');
}

async function waitRelayField(page, relayUrl) {
  await page.waitForFunction((u) => document.getElementById('relay').value === u, relayUrl);
}

// Opens the page, waits for the relay from the service's configuration, connects and waits for
// the session view.
async function openSession(page, servers, host) {
  await page.goto(servers.pageUrl);
  await waitRelayField(page, servers.relayUrl);
  await connectFromForm(page, host.deviceId, host.key);
  await page.waitForSelector('#sessionView:not([hidden])');
  await page.waitForFunction(() => document.getElementById('loadingOverlay').hidden);
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const file = path.join(SCREENSHOT_DIR, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);

module.exports = {
  sleep, freePort, startServers, launchBrowser, launchPlainBrowser, ScriptedHost, hmacHexNode, hostHmacHex,
  makeFrame, connectFromForm, waitRelayField, openSession, screenshot, text, newDeviceId,
  DEFAULT_PERMISSIONS, SCREENSHOT_DIR
};
