'use strict';
// LAN lookup from the page: the web service broadcasts a probe, the relay where the host is
// registered answers, and the page takes that relay. Broadcasts must stay on this machine, so
// CTest runs this file inside a network namespace of its own that has only loopback.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

describe('LAN lookup through the web service', () => {
  let servers, browser, host;
  before(async () => {
    if (process.env.TOLVANE_TEST_NETNS !== '1') throw new Error('run inside its own network namespace (see CMakeLists.txt)');
    servers = await h.startServers({}, { lan: true });
    browser = await h.launchPlainBrowser();
    host = await new h.ScriptedHost(servers.relayUrl).connect();
  });
  after(async () => {
    if (host) host.close();
    if (browser) await browser.close();
    if (servers) await servers.stop();
  });

  it('finds the relay of the Device ID and connects through it', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    try {
      await page.goto(servers.pageUrl);
      // No configured relay: the field holds the page's own address, which is no relay.
      assert.equal(await page.$eval('#relay', (el) => el.value), 'ws://127.0.0.1:' + servers.webPort);
      await page.evaluate(() => {
        window.seen = [];
        const note = () => window.seen.push([document.getElementById('status').textContent, document.getElementById('loadingTitle').textContent]);
        new MutationObserver(note).observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
      });
      await h.connectFromForm(page, host.deviceId, host.key);
      await page.waitForSelector('#sessionView:not([hidden])');
      assert.equal(await page.$eval('#relay', (el) => el.value), servers.relayUrl);
      const seen = await page.evaluate(() => window.seen);
      assert.deepEqual(seen.slice(0, 2), [
        ['Looking for this device on your LAN…', 'Finding your Tolvane…'],
        ['Device found. Opening secure relay…', 'Device found · connecting securely…']
      ]);
      assert.equal(host.digestChecks.at(-1).ok, true);
      // The resume record keeps the relay that was found.
      assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('tolvaneResume'))).relay, servers.relayUrl);
    } finally {
      await context.close();
    }
  });

  it('keeps the relay field when the Device ID is not registered anywhere', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    try {
      await page.goto(servers.pageUrl);
      const own = 'ws://127.0.0.1:' + servers.webPort;
      await h.connectFromForm(page, '987654321', 'ABC123');
      await page.waitForFunction(() => document.getElementById('status').textContent === 'Disconnected from relay.');
      assert.equal(await page.$eval('#relay', (el) => el.value), own);
    } finally {
      await context.close();
    }
  });
});
