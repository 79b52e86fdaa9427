// The setup page in headless Chromium, served by lighttpd through index.cgi from a real agent
// that talks to the stand-in service (or to a scripted service where a test needs answers the
// stand-in never gives): every state the page can show, and the failures it must survive.
import assert from "node:assert/strict";
import { after, afterEach, before, test } from "node:test";
import { chromium } from "playwright-core";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import {
  agentEnvironment,
  agentVersion,
  eventually,
  dsmSession,
  runAgent,
  scratchDir,
  startAgent,
  startCgiHost,
  startDevcloud,
  startOtherSite,
  startOwnChromium,
  startScriptedService,
  stop,
  stopAll,
} from "./stack.mjs";

const chromiumPath = process.env.KORVANE_CHROMIUM ?? "/usr/bin/chromium";
const unavailable = "Service Korvane Home indisponible.";
const notPaired = "Ce NAS n’est pas encore associé.";
const markup = '<img src=x onerror="window.pwned=true">';
const protectedLine = "● NAS associé et protégé";
const forgotten = "Le service ne reconnaît plus ce NAS : associez-le de nouveau.";
const failingLine = "▲ NAS associé, mais les envois échouent";
const details = "Détails techniques";
// What the page tells of each kind of failure: a heartbeat's, and a pairing's where it differs.
const sentences = {
  dns: "Le NAS ne trouve pas l’adresse du service Korvane. Vérifiez sa connexion à Internet et ses serveurs DNS.",
  connect: "Le NAS n’arrive pas à joindre le service Korvane. Vérifiez sa connexion à Internet ; il réessaie de lui-même.",
  timeout: "Le service Korvane ne répond pas à temps. Le NAS réessaie de lui-même.",
  clock: "La date ou l’heure du NAS semble fausse, ce qui empêche une connexion sûre. Réglez-les dans le Panneau de configuration, Région et langue.",
  certificate: "La connexion au service Korvane n’a pas pu être vérifiée ; rien n’a été envoyé.",
  refused: forgotten,
  expired: "La demande d’association a expiré.",
  service: "Le service Korvane rencontre un problème passager. Le NAS réessaie de lui-même.",
  local: "Le NAS n’a pas pu préparer son relevé.",
  other: "Les envois échouent.",
};
const pairingRefused = "Le service a refusé la demande d’association.";
const normalColour = "rgb(238, 246, 255)";
// Pages run in a time zone half an hour off whole hours, so a time shown in UTC or cut to the
// hour cannot pass for the local time.
const timezoneId = "Asia/Kolkata";
const offsetMinutes = 330;

const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--no-proxy-server",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

let browser;
const pageErrors = [];
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
});
after(async () => browser?.close());
afterEach(async () => {
  await stopAll();
  const errors = pageErrors.splice(0);
  assert.deepEqual(errors, [], "no script error on the page");
});

// A fresh page (its own profile, logged into DSM as its administrator) on the setup page at
// `address`, with `beforeLoad` run first; `options` adds to the context's (a viewport).
// Script errors on the page fail the test.
async function openPage(address, beforeLoad = async () => {}, options = {}) {
  const context = await browser.newContext({ timezoneId, ...options });
  await context.addCookies([{ ...dsmSession, url: address }]);
  const page = await context.newPage();
  page.on("pageerror", (error) => pageErrors.push(error.message));
  await beforeLoad(page);
  await page.goto(address);
  return page;
}

// What the page shows: the status line's text, which sections are visible, the code box.
async function shown(page) {
  return page.evaluate(() => ({
    status: document.getElementById("status").innerText,
    setup: !document.getElementById("setup").hidden,
    pending: !document.getElementById("pending").hidden,
    code: document.getElementById("code").textContent,
  }));
}

// Waits until the status line reads `text` (the page refreshes every 3 s).
async function waitForStatus(page, text, timeout = 12000) {
  try {
    await page.waitForFunction((t) => document.getElementById("status").innerText === t, text, {
      timeout,
    });
  } catch (error) {
    const now = await shown(page);
    throw new Error(`status line still ${JSON.stringify(now.status)}, not ${JSON.stringify(text)}`);
  }
  return shown(page);
}

// Waits until the status line matches `pattern`.
async function waitForStatusMatching(page, pattern, timeout = 12000) {
  try {
    await page.waitForFunction(
      (source) => new RegExp(source).test(document.getElementById("status").innerText),
      pattern.source,
      { timeout },
    );
  } catch (error) {
    const now = await shown(page);
    throw new Error(`status line still ${JSON.stringify(now.status)}, not matching ${pattern}`);
  }
  return shown(page);
}

// The status line's disclosures: the summary, whether open, and the text it holds (as text,
// with no element inside).
async function disclosures(page) {
  return page.$$eval("#status details", (boxes) =>
    boxes.map((box) => ({
      summary: box.querySelector("summary").textContent,
      open: box.open,
      text: box.querySelector("pre").textContent,
      elements: box.querySelector("pre").children.length,
    })),
  );
}

// "HH:MM" of a UTC time stamp in the pages' time zone.
function localClock(stamp) {
  const time = new Date(Date.parse(stamp) + offsetMinutes * 60000);
  const two = (n) => String(n).padStart(2, "0");
  return `${two(time.getUTCHours())}:${two(time.getUTCMinutes())}`;
}

// The agent's heartbeat member once its state is `state`.
async function heartbeatOf(agent, state) {
  return eventually(`heartbeat state ${state}`, async () => {
    const { heartbeat } = await (await fetch(`${agent.web}/api/status`)).json();
    return heartbeat.state === state && heartbeat;
  });
}

// The colour of the first element matching `selector` in the status line.
async function colourOf(page, selector) {
  return page.$eval(`#status ${selector}`, (e) => getComputedStyle(e).color);
}

// Holds every status request until the returned function is called; a test uses it to look at
// the page before an answer arrives or to keep a refresh out of a sequence of its own.
async function holdStatusRequests(page) {
  let release;
  const released = new Promise((done) => (release = done));
  const pattern = "**/index.cgi?route=status";
  await page.route(pattern, async (route) => {
    await released;
    await route.continue().catch(() => {});
  });
  return async () => {
    release();
    await page.unroute(pattern);
  };
}

// The stand-in service, an agent on a fresh state directory and the CGI host in front of it.
async function stack(devcloudArgs, { paired = false } = {}) {
  const cloud = await startDevcloud(devcloudArgs);
  const env = agentEnvironment(scratchDir(), cloud.url);
  if (paired) await runAgent(["-enroll", "-name", "NAS du test"], env);
  const agent = await startAgent(env);
  const host = await startCgiHost(agent.port);
  return { cloud, agent, host };
}

test("from the form to a pending pairing to an associated NAS with an update", async () => {
  const { cloud, agent, host } = await stack([
    "--approve-after",
    "-1",
    "--release-version",
    "0.6.0",
  ]);
  let releaseStatus;
  const page = await openPage(host.page, async (p) => (releaseStatus = await holdStatusRequests(p)));

  await page.waitForSelector("#status");
  assert.deepEqual(await shown(page), {
    status: "Chargement…",
    setup: false,
    pending: false,
    code: "",
  });
  await releaseStatus();

  assert.deepEqual(await waitForStatus(page, notPaired), {
    status: notPaired,
    setup: true,
    pending: false,
    code: "",
  });
  assert.equal(await page.inputValue("#name"), "NAS principal");

  await page.fill("#name", "  NAS du salon ");
  await page.click("#associate");
  const waiting = await waitForStatus(page, "Association en attente");
  assert.equal(waiting.setup, false);
  assert.equal(waiting.pending, true);
  assert.match(waiting.code, /^[A-Z0-9-]{4,}$/);
  assert.ok(
    cloud.output.includes(`for "NAS du salon": code ${waiting.code}`),
    `the service got the trimmed name and gave that code:\n${cloud.output}`,
  );

  const approved = await fetch(`${cloud.url}/dev/approve?code=${waiting.code}`, { method: "POST" });
  assert.equal(approved.status, 200);
  const manifest = await (await fetch(`${cloud.url}/korvane-home-dsm-release.json`)).json();
  // The pairing wakes the loop; its heartbeat goes through at once, the next one a minute later.
  const sent = await heartbeatOf(agent, "ok");
  const associated = await waitForStatus(
    page,
    [
      protectedLine,
      `Dernier envoi réussi à ${localClock(sent.last_success_at)}`,
      `Agent ${agentVersion}`,
      "Mise à jour 0.6.0-1 disponible",
      "Télécharger le paquet",
      `SHA-256 : ${manifest.sha256}`,
    ].join("\n"),
  );
  assert.equal(associated.setup, false);
  assert.equal(associated.pending, false);
  const link = await page.$eval("#status a", (a) => ({
    href: a.getAttribute("href"),
    target: a.target,
    rel: a.rel,
  }));
  assert.deepEqual(link, { href: manifest.download_url, target: "_blank", rel: "noopener noreferrer" });
  assert.equal(await page.$eval("#status code", (c) => c.textContent), manifest.sha256);
  assert.equal(await page.$eval("#status .ok", (e) => getComputedStyle(e).color), "rgb(85, 214, 170)");
});

test("a download address becomes a link only when it passes the agent's own test", async () => {
  const { cloud, host } = await stack(["--approve-after", "-1"]);
  // The build's web host, as the stand-in's manifest names it.
  const manifest = await (await fetch(`${cloud.url}/korvane-home-dsm-release.json`)).json();
  const webHost = new URL(manifest.download_url).host;
  const cases = [
    [`https://${webHost}/downloads/p.spk`, true],
    [`HTTPS://${webHost}/p.spk?v=1#top`, true],
    [`https://${webHost}/a%20b.spk`, true],
    [`https://evil.example\\@${webHost}/p.spk`, false],
    [`https://u@${webHost}/p.spk`, false],
    [`https://${webHost}/p p.spk`, false],
    [`https://${webHost}/p\\..\\p.spk`, false],
    [`https://${webHost}:443/p.spk`, false],
    [`https://${webHost}.evil.example/p.spk`, false],
    [`https://${webHost}`, false],
    [`https://${webHost}/p%zz.spk`, false],
    [`http://${webHost}/p.spk`, false],
    [`javascript:alert(1)//${webHost}/`, false],
  ];
  // Each page gets an associated status whose update names one address.
  const status = (address) =>
    JSON.stringify({
      associated: true,
      enrollment: { status: "idle" },
      heartbeat: { state: "waiting" },
      release: {
        current_version: agentVersion,
        latest_version: "0.6.0",
        package_version: "0.6.0-1",
        update_available: true,
        download_url: address,
        sha256: manifest.sha256,
      },
      version: agentVersion,
    });
  const links = await Promise.all(
    cases.map(async ([address]) => {
      const page = await openPage(host.page, (p) =>
        p.route("**/index.cgi?route=status", (route) =>
          route.fulfill({ status: 200, contentType: "application/json", body: status(address) }),
        ),
      );
      await page.waitForSelector("#status a");
      return page.$eval("#status a", (a) => a.getAttribute("href"));
    }),
  );
  assert.deepEqual(
    links,
    cases.map(([address, accepted]) => (accepted ? address : null)),
  );
});

test("an associated NAS without an update shows only the success lines and the version", async () => {
  const { agent, host } = await stack(["--approve-after", "0"], { paired: true });
  const sent = await heartbeatOf(agent, "ok");
  const page = await openPage(host.page);
  const associated = await waitForStatus(
    page,
    `${protectedLine}\nDernier envoi réussi à ${localClock(sent.last_success_at)}\nAgent ${agentVersion}`,
  );
  assert.equal(associated.setup, false);
  assert.equal(associated.pending, false);
  assert.equal(await page.$("#status a"), null);
});

test("a refused click, a pairing that ends in error, then the agent stopped", async () => {
  const { agent, host } = await stack(["--approve-after", "-1", "--expire-after", "4"]);
  const page = await openPage(host.page);
  await waitForStatus(page, notPaired);

  // Another pairing starts while the form is still shown: the click gets 409.
  const releaseStatus = await holdStatusRequests(page);
  const other = await fetch(`${agent.web}/api/enroll`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name: "ailleurs" }),
  });
  assert.equal(other.status, 202);
  await page.click("#associate");
  const refused = await waitForStatus(page, "Association impossible");
  assert.equal(refused.setup, true);
  await releaseStatus();

  const waiting = await waitForStatus(page, "Association en attente");
  assert.equal(waiting.pending, true);

  // The service lets the pairing expire: the page says so, the agent's message behind the
  // disclosure, and shows the form again.
  const status = await (async () => {
    for (;;) {
      const answer = await (await fetch(`${agent.web}/api/status`)).json();
      if (answer.enrollment.status === "error") return answer;
      await new Promise((done) => setTimeout(done, 200));
    }
  })();
  assert.equal(status.enrollment.kind, "expired");
  const ended = await waitForStatus(page, `${sentences.expired}\n${details}`);
  assert.equal(ended.setup, true);
  assert.equal(ended.pending, false);
  assert.deepEqual(await disclosures(page), [
    { summary: details, open: false, text: status.enrollment.message, elements: 0 },
  ]);

  // The agent stops: the bridge answers 503 and the sections keep what they showed.
  await stop(agent);
  const gone = await waitForStatus(page, unavailable);
  assert.equal(gone.setup, true);
  assert.equal(gone.pending, false);

  // Opened afresh, the app shows the bridge's own answer, read as UTF-8.
  const answer = await page.goto(host.page);
  assert.equal(answer.status(), 503);
  assert.equal(answer.headers()["content-type"], "text/plain; charset=utf-8");
  assert.equal((await page.evaluate(() => document.body.innerText)).trim(), "Démarrez le paquet Korvane Home.");
});

test("texts from the service holding markup are shown as text and run nothing", async () => {
  let creates = 0;
  let pollsFail = false;
  const service = await startScriptedService((request) => {
    if (request.method === "POST" && request.url === "/api/korvane-home/v1/enrollments") {
      creates += 1;
      if (creates === 1) return { status: 500, body: markup };
      return {
        status: 201,
        body: JSON.stringify({
          enrollment: {
            id: "e1",
            claim_token: "claim",
            manual_code: markup,
            expires_at: "2030-01-01T00:00:00Z",
          },
        }),
      };
    }
    if (request.url === "/api/korvane-home/v1/enrollments/e1") {
      return pollsFail ? { status: 500, body: markup } : { status: 200, body: '{"status":"pending"}' };
    }
    return { status: 404, body: "{}" };
  });
  const agent = await startAgent(agentEnvironment(scratchDir(), service));
  const host = await startCgiHost(agent.port);
  const page = await openPage(host.page);
  await waitForStatus(page, notPaired);

  const raw = [{ summary: details, open: false, text: `HTTP 500: ${markup}`, elements: 0 }];
  await page.click("#associate");
  await waitForStatus(page, `${sentences.service}\n${details}`);
  assert.deepEqual(await disclosures(page), raw);

  await page.click("#associate");
  const waiting = await waitForStatus(page, "Association en attente");
  assert.equal(waiting.code, markup);

  pollsFail = true;
  const ended = await waitForStatus(page, `${sentences.service}\n${details}`);
  assert.equal(ended.setup, true);
  assert.deepEqual(await disclosures(page), raw);

  assert.equal(await page.$$eval("img", (images) => images.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});

test("the status line tells whether heartbeats get through, the error as text", async () => {
  const heartbeats = "/api/korvane-home/v1/devices/home_page/heartbeats";
  const held = []; // the answers of heartbeats held back, to be given by the test
  let refusing = false;
  const service = await startScriptedService((request) => {
    if (request.url !== heartbeats) {
      return { status: request.url === "/health.php" ? 200 : 404, body: "{}" };
    }
    if (refusing) return { status: 503, body: markup };
    return new Promise((answer) => held.push(answer));
  });
  const agent = await startAgent({
    ...agentEnvironment(scratchDir(), service),
    KORVANE_HOME_PUBLIC_ID: "home_page",
    KORVANE_HOME_TOKEN: "token",
    KORVANE_HOME_TEST_HEARTBEAT_MS: "300",
  });
  const host = await startCgiHost(agent.port);
  const page = await openPage(host.page);

  // The first heartbeat waits for its answer.
  const waiting = await waitForStatus(
    page,
    `● NAS associé\nPremier envoi en cours…\nAgent ${agentVersion}`,
  );
  assert.equal(waiting.setup, false);
  assert.equal(waiting.pending, false);
  assert.equal(await colourOf(page, ".ok"), "rgb(85, 214, 170)");
  assert.equal(await colourOf(page, ".muted"), "rgb(174, 191, 209)");

  // It goes through; the next one is held in turn, so the last success stays put.
  held[0]({ status: 202, body: "" });
  const sent = await heartbeatOf(agent, "ok");
  const ok = await waitForStatus(
    page,
    `${protectedLine}\nDernier envoi réussi à ${localClock(sent.last_success_at)}\nAgent ${agentVersion}`,
  );
  assert.equal(ok.setup, false);

  // The service refuses that one and every one after it.
  await eventually("the second heartbeat", async () => held.length === 2);
  refusing = true;
  held[1]({ status: 503, body: markup });
  const failed = await heartbeatOf(agent, "failing");
  assert.equal(failed.error, `HTTP 503: ${markup}`);
  assert.equal(failed.kind, "service");
  const failing = await waitForStatus(
    page,
    [
      failingLine,
      `Depuis ${localClock(failed.failing_since)}`,
      sentences.service,
      details,
      `Agent ${agentVersion}`,
    ].join("\n"),
  );
  assert.equal(failing.setup, false, "a service that fails is no reason to pair again");
  assert.equal(failing.pending, false);
  assert.equal(await colourOf(page, ".warn"), "rgb(255, 180, 84)");
  assert.equal(await colourOf(page, ".muted"), "rgb(174, 191, 209)");
  assert.equal(await colourOf(page, "div:nth-child(3)"), normalColour);
  assert.deepEqual(await disclosures(page), [
    { summary: details, open: false, text: `HTTP 503: ${markup}`, elements: 0 },
  ]);
  // Opened, the disclosure stays open through the refreshes.
  await page.click("#status summary");
  await page.waitForTimeout(3500);
  assert.equal((await disclosures(page))[0].open, true);
  assert.equal(await page.$$eval("img", (images) => images.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});

test("a refused click stays said through the refreshes; a name is cut on a whole character", async () => {
  const names = []; // the names the service received
  const service = await startScriptedService((request, body) => {
    if (request.method === "POST" && request.url === "/api/korvane-home/v1/enrollments") {
      names.push(JSON.parse(body).agent_name);
      if (names.length === 1) return { status: 401, body: '{"error":"unauthorized"}' };
      return {
        status: 201,
        body: JSON.stringify({
          enrollment: { id: "e1", claim_token: "c", manual_code: "ABCD-1234", expires_at: "2030-01-01T00:00:00Z" },
        }),
      };
    }
    if (request.url === "/api/korvane-home/v1/enrollments/e1") return { status: 200, body: '{"status":"pending"}' };
    return { status: 404, body: "{}" };
  });
  const agent = await startAgent(agentEnvironment(scratchDir(), service));
  const host = await startCgiHost(agent.port);
  const page = await openPage(host.page);
  await waitForStatus(page, notPaired);

  // 79 accented characters, 158 bytes: the service gets the 40 that fit whole in 80 bytes.
  await page.fill("#name", "é".repeat(79));
  await page.click("#associate");
  const said = `${pairingRefused}\n${details}`;
  await waitForStatus(page, said);
  assert.deepEqual(names, ["é".repeat(40)]);
  const refusal = [{ summary: details, open: false, text: 'HTTP 401: {"error":"unauthorized"}', elements: 0 }];
  assert.deepEqual(await disclosures(page), refusal);

  // Three refreshes later the owner still reads why.
  await page.waitForTimeout(10000);
  assert.equal((await shown(page)).status, said);
  assert.deepEqual(await disclosures(page), refusal);

  // A pairing started meanwhile from elsewhere changes the status: the page tells that one.
  const other = await fetch(`${agent.web}/api/enroll`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name: "ailleurs" }),
  });
  assert.equal(other.status, 202);
  const waiting = await waitForStatus(page, "Association en attente");
  assert.equal(waiting.code, "ABCD-1234");
});

test("every kind of failure told by its sentence, its text behind the disclosure; times by their day", async () => {
  const { host } = await stack([]);
  let answer;
  // 08:00 in the pages' time zone on 1 March 2027.
  const now = "2027-03-01T02:30:00Z";
  const page = await openPage(host.page, async (p) => {
    await p.clock.setFixedTime(new Date(now));
    await p.route("**/index.cgi?route=status", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) }),
    );
    await p.route("**/index.cgi?route=heartbeat", (route) =>
      route.fulfill({ status: 404, contentType: "application/json", body: '{"error":"Aucun relevé."}' }),
    );
  });
  const version = agentVersion;
  const showing = async (status, expected) => {
    answer = { enrollment: { status: "idle" }, version, release: { current_version: version }, ...status };
    await page.reload();
    return waitForStatus(page, expected);
  };
  const behind = (raw) => [{ summary: details, open: false, text: raw, elements: 0 }];

  // A failing heartbeat of each kind, one the page does not know, and one without a kind.
  for (const kind of [...Object.keys(sentences), "nouveau", undefined]) {
    const error = `raw ${kind}: ${markup}`;
    const shownNow = await showing(
      { associated: true, heartbeat: { state: "failing", failing_since: "2027-03-01T02:00:00Z", error, kind } },
      [failingLine, "Depuis 07:30", sentences[kind] ?? sentences.other, details, `Agent ${version}`].join("\n"),
    );
    assert.deepEqual(await disclosures(page), behind(error), `kind ${kind}`);
    assert.equal(shownNow.setup, kind === "refused", `kind ${kind}: the form only when the service forgot the NAS`);
  }
  // A pairing in error: its sentence in the status line, refused told as a pairing's.
  for (const kind of [...Object.keys(sentences), "nouveau"]) {
    const message = `raw ${kind}: ${markup}`;
    const sentence = kind === "refused" ? pairingRefused : (sentences[kind] ?? sentences.other);
    await showing({ associated: false, enrollment: { status: "error", message, kind } }, `${sentence}\n${details}`);
    assert.deepEqual(await disclosures(page), behind(message), `kind ${kind}`);
  }
  assert.equal(await page.$$eval("img", (images) => images.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);

  // A click refused while the service had forgotten the NAS is said under its lines; once the
  // heartbeats get through again it is gone for good, not back with the next refusal.
  await page.route("**/index.cgi?route=enroll", (route) =>
    route.fulfill({ status: 502, contentType: "application/json", body: '{"error":"HTTP 403: non","kind":"refused"}' }),
  );
  const forgot = { state: "failing", failing_since: "2027-03-01T02:00:00Z", error: "HTTP 401: x", kind: "refused" };
  const forgotLines = [failingLine, "Depuis 07:30", forgotten, details, `Agent ${version}`];
  await showing({ associated: true, heartbeat: forgot }, forgotLines.join("\n"));
  await page.click("#associate");
  await waitForStatus(page, [...forgotLines, pairingRefused, details].join("\n"));
  answer = { ...answer, heartbeat: { state: "ok", last_success_at: now } };
  await waitForStatus(page, [protectedLine, "Dernier envoi réussi à 08:00", `Agent ${version}`].join("\n"));
  answer = { ...answer, heartbeat: forgot };
  await waitForStatus(page, forgotLines.join("\n"));

  // Times in the pages' time zone, by their day.
  const since = [
    ["2027-02-28T20:00:00Z", "Depuis 01:30"], // today here, yesterday in UTC
    ["2027-02-28T18:00:00Z", "Depuis hier à 23:30"],
    ["2027-02-28T18:00:00+01:00", "Depuis hier à 22:30"],
    ["2027-01-01T03:30:00Z", "Depuis le 1er janvier à 09:00"],
    ["2026-12-29T15:48:00.250Z", "Depuis le 29 décembre 2026 à 21:18"],
    ["hier", "Depuis --:--"],
  ];
  for (const [failing_since, said] of since) {
    const heartbeat = { state: "failing", failing_since, error: "e", kind: "timeout" };
    await showing(
      { associated: true, heartbeat },
      [failingLine, said, sentences.timeout, details, `Agent ${version}`].join("\n"),
    );
  }
  const succeeded = [
    ["2027-03-01T02:29:00Z", "Dernier envoi réussi à 07:59"],
    ["2027-02-28T12:00:00Z", "Dernier envoi réussi hier à 17:30"],
    ["2027-02-27T10:00:00Z", "Dernier envoi réussi le 27 février à 15:30"],
  ];
  for (const [last_success_at, said] of succeeded) {
    await showing(
      { associated: true, heartbeat: { state: "ok", last_success_at } },
      [protectedLine, said, `Agent ${version}`].join("\n"),
    );
  }

  // The pending code's validity, when its end reads as a time.
  const validity = [
    ["2027-03-01T02:40:00Z", "Valable jusqu’à 08:10"],
    ["bientôt", null],
    [undefined, null],
  ];
  for (const [expires_at, said] of validity) {
    await showing(
      { associated: false, enrollment: { status: "pending", manual_code: "ABCD-1234", expires_at } },
      "Association en attente",
    );
    assert.equal(await page.$eval("#valid", (e) => (e.hidden ? null : e.textContent)), said, String(expires_at));
  }
});

test("a revoked token brings the form back, and a new pairing the heartbeats", async () => {
  const cloud = await startDevcloud(["--approve-after", "-1"]);
  const stateDir = scratchDir();
  // Heartbeats every 500 ms, a failed one retried only after a minute: only a wake brings the
  // next heartbeat soon after a failure.
  const agent = await startAgent({
    ...agentEnvironment(stateDir, cloud.url),
    KORVANE_HOME_TEST_HEARTBEAT_MS: "500",
    KORVANE_HOME_TEST_RETRY_MS: "60000",
  });
  const credentials = () => JSON.parse(readFileSync(join(stateDir, "credentials.json"), "utf8"));
  const approve = async (code) => {
    const approved = await fetch(`${cloud.url}/dev/approve?code=${code}`, { method: "POST" });
    assert.equal(approved.status, 200);
  };
  const okLine = new RegExp(
    `^${protectedLine}\nDernier envoi réussi à \\d\\d:\\d\\d\nAgent ${agentVersion.replaceAll(".", "\\.")}$`,
  );

  // A first pairing, over the agent's own API.
  const started = await fetch(`${agent.web}/api/enroll`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name: "NAS" }),
  });
  await approve((await started.json()).manual_code);
  await heartbeatOf(agent, "ok");
  const first = credentials();
  const host = await startCgiHost(agent.port);
  // DSM's default window for the app.
  const viewport = { width: 680, height: 620 };
  const page = await openPage(host.page, undefined, { viewport });
  await waitForStatusMatching(page, okLine);

  const revoked = await fetch(`${cloud.url}/dev/revoke`, { method: "POST" });
  assert.deepEqual(await revoked.json(), { revoked: [first.public_id] });
  const failed = await heartbeatOf(agent, "failing");
  assert.equal(failed.kind, "refused");
  const refused = [
    failingLine,
    `Depuis ${localClock(failed.failing_since)}`,
    forgotten,
    details,
    `Agent ${agentVersion}`,
  ].join("\n");
  const form = await waitForStatus(page, refused);
  assert.equal(form.setup, true);
  assert.equal(form.pending, false);
  assert.equal(await colourOf(page, "div:nth-child(3)"), normalColour);
  assert.deepEqual(await disclosures(page), [
    { summary: details, open: false, text: 'HTTP 401: {"error":"unauthorized"}', elements: 0 },
  ]);
  // What to do comes first: the form, up to its button, is in view without scrolling, above the
  // record.
  const inView = (selector) =>
    page.$eval(selector, (e) => {
      const box = e.getBoundingClientRect();
      return { top: box.top >= 0, bottom: box.bottom <= window.innerHeight, scrolled: window.scrollY };
    });
  assert.deepEqual(await inView("#associate"), { top: true, bottom: true, scrolled: 0 });
  assert.ok(
    await page.evaluate(
      () => document.getElementById("setup").getBoundingClientRect().bottom <=
        document.getElementById("record").getBoundingClientRect().top,
    ),
    "the form comes before the record",
  );

  await page.click("#associate");
  const waiting = await waitForStatus(page, `${refused}\nAssociation en attente`);
  assert.equal(waiting.setup, false);
  assert.equal(waiting.pending, true);
  assert.match(waiting.code, /^[A-Z0-9-]{4,}$/);
  assert.deepEqual(await inView("#code"), { top: true, bottom: true, scrolled: 0 });
  const { enrollment } = await (await fetch(`${agent.web}/api/status`)).json();
  assert.equal(
    await page.$eval("#valid", (e) => (e.hidden ? null : e.textContent)),
    `Valable jusqu’à ${localClock(enrollment.expires_at)}`,
  );
  assert.equal(await page.$eval("#valid", (e) => getComputedStyle(e).color), "rgb(174, 191, 209)");

  await approve(waiting.code);
  const back = await waitForStatusMatching(page, okLine);
  assert.equal(back.setup, false);
  assert.equal(back.pending, false);
  const second = credentials();
  assert.notEqual(second.public_id, first.public_id);
  assert.ok(
    cloud.output.includes(`heartbeat ${second.public_id.slice(0, 9)}…`),
    `the new credentials carry the heartbeats:\n${cloud.output}`,
  );
});

test("another site's page cannot make the administrator's browser start a pairing", async () => {
  const { agent, host } = await stack(["--approve-after", "-1"]);
  // The classic forged JSON: a text/plain form whose one field spells the page's request.
  const forged = await startOtherSite(
    `<form method="POST" enctype="text/plain" action="${host.page}?route=enroll">` +
      `<input name='{"name":"piège","x":"' value='"}'></form>` +
      "<script>document.forms[0].submit()</script>",
  );
  const page = await openPage(host.page);
  await waitForStatus(page, notPaired);
  await page.goto(forged);
  await page.waitForURL(`${host.page}?route=enroll`);
  assert.equal(
    (await page.evaluate(() => document.body.innerText)).trim(),
    "Requête refusée : elle ne vient pas de la page Korvane Home.",
  );
  const status = await (await fetch(`${agent.web}/api/status`)).json();
  assert.deepEqual(status.enrollment, { status: "idle" });
});

// The record section as the page shows it: each volume's row, each fact by its label, the line
// that dates the record (with its mark when not transmitted) and the disclosure's text.
async function recordShown(page) {
  return page.evaluate(() => {
    const section = document.getElementById("record");
    const unsent = document.getElementById("unsent");
    return {
      shown: !section.hidden,
      heading: section.querySelector("h2").textContent,
      volumes: [...section.querySelectorAll(".volume")].map((row) => {
        const fill = row.querySelector(".fill");
        return [
          row.children[0].textContent,
          row.children[2].textContent,
          fill.style.width,
          getComputedStyle(fill).backgroundColor,
        ];
      }),
      facts: Object.fromEntries(
        [...section.querySelectorAll("dt")].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]),
      ),
      taken: document.getElementById("taken").textContent + (unsent.hidden ? "" : unsent.textContent),
      raw: document.getElementById("raw").textContent,
    };
  });
}

// The disclosure's text without the layout the page adds: the record's bytes as the agent sent
// them (none of the test records' strings holds a colon followed by a blank).
function compact(shownText) {
  return shownText.replace(/\n */g, "").replaceAll('": ', '":');
}

const fillColour = "rgb(85, 214, 170)";
const fullColour = "rgb(255, 180, 84)";

test("the section shows the record the agent sent, names as text, and whether it went", async () => {
  const heartbeats = "/api/korvane-home/v1/devices/home_page/heartbeats";
  const held = []; // the answers of heartbeats held back, to be given by the test
  const bodies = []; // the heartbeats' bodies as the service received them
  const service = await startScriptedService((request, body) => {
    if (request.url !== heartbeats) {
      return { status: request.url === "/health.php" ? 200 : 404, body: "{}" };
    }
    bodies.push(body);
    return new Promise((answer) => held.push(answer));
  });
  const stateDir = scratchDir();
  // Ticks every 300 ms while they get through; a failed one is retried only after a minute.
  const agent = await startAgent({
    ...agentEnvironment(stateDir, service),
    KORVANE_HOME_VOLUMES: `data=${stateDir},<b>gras</b>=${stateDir}`,
    KORVANE_HOME_THERMAL_FILE: join(stateDir, "no-thermal-zone"),
    KORVANE_HOME_PUBLIC_ID: "home_page",
    KORVANE_HOME_TOKEN: "token",
    KORVANE_HOME_TEST_HEARTBEAT_MS: "300",
    KORVANE_HOME_TEST_RETRY_MS: "60000",
  });
  const host = await startCgiHost(agent.port);
  // Requests for the record and the status, and status answers read whole.
  const asked = { record: 0, status: 0, statusAnswered: 0 };
  const recordAnswers = [];
  const page = await openPage(host.page, async (p) => {
    p.on("request", (r) => {
      if (r.url().endsWith("?route=heartbeat")) asked.record += 1;
      if (r.url().endsWith("?route=status")) asked.status += 1;
    });
    p.on("requestfinished", (r) => {
      if (r.url().endsWith("?route=status")) asked.statusAnswered += 1;
    });
    p.on("response", (r) => {
      if (r.url().endsWith("?route=heartbeat")) recordAnswers.push(r.status());
    });
  });

  // The first heartbeat waits for its answer: the agent keeps no record yet.
  await waitForStatus(page, `● NAS associé\nPremier envoi en cours…\nAgent ${agentVersion}`);
  await eventually("the record asked for", async () => recordAnswers.length === 1);
  assert.deepEqual(recordAnswers, [404]);
  assert.equal(asked.record, 1);
  assert.equal((await recordShown(page)).shown, false);

  held[0]({ status: 202, body: "" });
  const first = JSON.parse(bodies[0]);
  const sent = await eventually("the section", async () => {
    const now = await recordShown(page);
    return now.shown && now;
  });
  assert.equal(sent.heading, "Ce que ce NAS envoie");
  assert.deepEqual(
    sent.volumes.map(([name, share]) => [name, share]),
    [
      ["data", `${first.volumes[0].used_percent} %`],
      ["<b>gras</b>", `${first.volumes[1].used_percent} %`],
    ],
  );
  assert.equal(await page.$$eval("#record b", (found) => found.length), 0);
  assert.equal(sent.facts["Température"], "—");
  assert.equal(sent.facts["Sauvegarde"], "non suivie");
  assert.equal(sent.taken, `Relevé de ${localClock(first.sent_at)}`);
  assert.ok(sent.raw.startsWith('{\n  "request_id": "'), sent.raw);
  assert.equal(compact(sent.raw), bodies[0]);

  // The next heartbeat is held: no tick ends, the heartbeat member stays the same, and refresh
  // after refresh asks for no record.
  await eventually("the second heartbeat", async () => held.length === 2);
  const before = { ...asked };
  await eventually(
    "two status refreshes",
    async () => asked.statusAnswered >= before.statusAnswered + 2,
    20000,
  );
  assert.equal(asked.record, before.record, "no record request between ticks");

  // The service refuses it: the page asks once for that record and marks it.
  held[1]({ status: 503, body: "busy" });
  const second = JSON.parse(bodies[1]);
  const refused = await eventually("the refused record", async () => {
    const now = await recordShown(page);
    return now.raw.includes(`"sequence": ${second.sequence},`) && now;
  });
  assert.equal(refused.taken, `Relevé de ${localClock(second.sent_at)}, non transmis`);
  assert.equal(compact(refused.raw), bodies[1]);
  assert.equal(asked.record, before.record + 1);
  assert.equal(await page.$eval("#unsent", (e) => getComputedStyle(e).color), fullColour);
});

test("a stand-in record: bars, the warning colour from 90 %, every value's form", async () => {
  const service = await startScriptedService(() => ({ status: 200, body: "{}" }));
  const agent = await startAgent({
    ...agentEnvironment(scratchDir(), service),
    KORVANE_HOME_PUBLIC_ID: "home_page",
    KORVANE_HOME_TOKEN: "token",
  });
  const host = await startCgiHost(agent.port);
  const system = {
    os_name: "DSM",
    os_version: "7.2.1-69057 Update 5",
    kernel_version: "4.4.302+",
    architecture: "arm64",
    model: "DS218",
    cpu_count: 4,
    load_1m: 0.42,
    memory_total_mb: 2048,
    memory_used_percent: 37,
  };
  const base = {
    request_id: "0b8f4e1c-2d3a-4b5c-8d6e-7f8091a2b3c4",
    sequence: 0,
    sent_at: "2026-12-16T05:07:00Z",
    agent_version: agentVersion,
    uptime_seconds: 3 * 86400 + 4 * 3600 + 59 * 60,
    volumes: [
      { name: "volume1", used_percent: 93 },
      { name: "volume2", used_percent: 41 },
    ],
    temperature_celsius: 41.56,
    backup: { age_seconds: 7200, status: "ok" },
    system,
    updates: { status: "unknown", available_count: null, security_count: null, reboot_required: null, checked_at: null },
    connectivity: { api_latency_ms: 120 },
  };
  const backupAt = (age_seconds, status = "ok") => ({ backup: { age_seconds, status } });
  const cases = [
    {
      change: {},
      volumes: [
        ["volume1", "93 %", "93%", fullColour],
        ["volume2", "41 %", "41%", fillColour],
      ],
      facts: {
        "Température": "41,6 °C",
        "Sauvegarde": "il y a 2 heures (ok)",
        "En service depuis": "3 j 4 h",
        "Mémoire": "37 %",
        "Charge": "0,42",
        "Latence du service": "120 ms",
        "Modèle": "DS218",
        "DSM": "7.2.1-69057 Update 5",
      },
    },
    {
      change: {
        volumes: [
          { name: "a", used_percent: 90 },
          { name: "b", used_percent: 89 },
          { name: "c", used_percent: 100 },
        ],
        temperature_celsius: null,
        backup: null,
        uptime_seconds: 3599,
        system: { ...system, memory_used_percent: null, load_1m: null, model: null, os_version: null },
        connectivity: { api_latency_ms: null },
      },
      volumes: [
        ["a", "90 %", "90%", fullColour],
        ["b", "89 %", "89%", fillColour],
        ["c", "100 %", "100%", fullColour],
      ],
      facts: {
        "Température": "—",
        "Sauvegarde": "non suivie",
        "En service depuis": "59 min",
        "Mémoire": "—",
        "Charge": "—",
        "Latence du service": "—",
        "Modèle": "—",
        "DSM": "—",
      },
    },
    { change: { ...backupAt(59), temperature_celsius: 41 }, facts: { "Sauvegarde": "il y a moins d’une minute (ok)", "Température": "41 °C" } },
    { change: { ...backupAt(60), temperature_celsius: -3.25 }, facts: { "Sauvegarde": "il y a 1 minute (ok)", "Température": "-3,2 °C" } },
    { change: { ...backupAt(3599), uptime_seconds: 25 * 60 + 59 }, facts: { "Sauvegarde": "il y a 59 minutes (ok)", "En service depuis": "25 min" } },
    { change: { ...backupAt(3600), uptime_seconds: 3 * 3600 + 12 * 60 }, facts: { "Sauvegarde": "il y a 1 heure (ok)", "En service depuis": "3 h 12 min" } },
    { change: { uptime_seconds: 86399 }, facts: { "En service depuis": "23 h 59 min" } },
    { change: { uptime_seconds: 86400 }, facts: { "En service depuis": "1 j 0 h" } },
    { change: backupAt(86399), facts: { "Sauvegarde": "il y a 23 heures (ok)" } },
    { change: backupAt(86400), facts: { "Sauvegarde": "il y a 1 jour (ok)" } },
    { change: backupAt(200000, "late"), facts: { "Sauvegarde": "il y a 2 jours (en retard)" } },
    { change: { sent_at: "2026-12-15T18:00:00Z" }, facts: {}, taken: "Relevé d’hier à 23:30" },
    { change: { sent_at: "2026-12-01T08:00:00Z" }, facts: {}, taken: "Relevé du 1er décembre à 13:30" },
    { change: { sent_at: "2025-12-30T20:00:00Z" }, facts: {}, taken: "Relevé du 31 décembre 2025 à 01:30" },
  ];

  let standIn;
  const page = await openPage(host.page, async (p) => {
    // 17:30 in the pages' time zone, the day the base record was taken.
    await p.clock.setFixedTime(new Date("2026-12-16T12:00:00Z"));
    await p.route("**/index.cgi?route=heartbeat", (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json; charset=utf-8",
        body: JSON.stringify(standIn) + "\n",
      }),
    );
  });
  for (const [i, c] of cases.entries()) {
    standIn = { ...base, ...c.change, sequence: 100 + i };
    await page.reload();
    const now = await eventually(`case ${i}`, async () => {
      const shown = await recordShown(page);
      return shown.shown && shown.raw.includes(`"sequence": ${100 + i},`) && shown;
    });
    if (c.volumes) assert.deepEqual(now.volumes, c.volumes, `case ${i}`);
    for (const [label, value] of Object.entries(c.facts)) {
      assert.equal(now.facts[label], value, `case ${i}: ${label}`);
    }
    assert.equal(now.taken, c.taken ?? `Relevé de ${localClock(base.sent_at)}`, `case ${i}`);
  }
});

test("a hidden page asks nothing, and shown again it refreshes at once", async () => {
  const { host } = await stack([], { paired: true });
  const own = await startOwnChromium(chromiumPath, ["--headless", ...chromiumArgs]);
  const connected = await chromium.connectOverCDP(own.endpoint, { noDefaults: true });
  try {
    const context = connected.contexts()[0];
    await context.addCookies([{ ...dsmSession, url: host.page }]);
    const page = await context.newPage();
    page.on("pageerror", (error) => pageErrors.push(error.message));
    // The page's requests under way: sent, and neither answered whole nor failed yet.
    let underWay = 0;
    page.on("request", () => (underWay += 1));
    page.on("requestfinished", () => (underWay -= 1));
    page.on("requestfailed", () => (underWay -= 1));
    await page.goto(host.page);
    await waitForStatusMatching(page, /^● NAS associé/);
    const cdp = await context.newCDPSession(page);
    const { windowId } = await cdp.send("Browser.getWindowForTarget");
    const windowState = async (state) => {
      await cdp.send("Browser.setWindowBounds", { windowId, bounds: { windowState: state } });
    };
    const visibility = () => page.evaluate(() => document.visibilityState);

    await windowState("minimized");
    assert.equal(await visibility(), "hidden");
    // A request sent just before ends as it would have; then nothing for 10 s.
    await eventually("the end of the requests under way", async () => underWay === 0);
    const asked = host.asked();
    await new Promise((done) => setTimeout(done, 10000));
    assert.equal(host.asked(), asked, "requests while the page was hidden");

    await windowState("normal");
    assert.equal(await visibility(), "visible");
    await eventually("a request as soon as the page is shown", async () => host.asked() > asked, 2000);
    // Then every 3 s again.
    await eventually("the periodic requests", async () => host.asked() >= asked + 3, 8000);
  } finally {
    await connected.close();
    await stop(own);
  }
});
