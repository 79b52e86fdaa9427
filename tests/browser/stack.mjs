// The stack the setup page runs in, started for one test: the stand-in service (or a scripted
// service of the test's own), the agent, and lighttpd running the agent as index.cgi. Every
// process and directory it creates is removed by stopAll().
import { spawn } from "node:child_process";
import { chmodSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createTcpServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const agentPath = process.env.KORVANE_AGENT ?? join(root, "build/dev/korvane-home-agent");
const devcloudPath = process.env.KORVANE_DEVCLOUD ?? join(root, "build/dev/korvane-devcloud");
// The agent's version, project(VERSION) in CMakeLists.txt: ctest passes it, and a run by hand
// reads the dev tree's copy.
export const agentVersion =
  process.env.KORVANE_VERSION ??
  readFileSync(join(root, "build/dev/generated/version.txt"), "utf8").trim();
const hostScript = join(root, "tools/cgi-host/lighttpd");

const children = [];
const servers = [];
const directories = [];

export function scratchDir() {
  const dir = mkdtempSync(join(tmpdir(), "korvane-browser-"));
  directories.push(dir);
  return dir;
}

// A loopback port that nothing listened on a moment ago.
export function freePort() {
  return new Promise((done, failed) => {
    const probe = createTcpServer();
    probe.on("error", failed);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
}

// Polls `condition` every 50 ms until it gives a truthy value, which it returns.
export async function eventually(what, condition, limitMs = 10000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await condition().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

// Each process started here leads a session of its own, which every process it starts stays in
// (Chromium's helpers, lighttpd's CGI runs and the DSM helpers these run), so that stop() can
// tell when all of them are gone.
function launch(program, args, env) {
  const child = spawn(program, args, {
    env: { PATH: process.env.PATH, HOME: process.env.HOME, ...env },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  child.output = "";
  child.errors = "";
  child.stdout.setEncoding("utf8").on("data", (text) => (child.output += text));
  child.stderr.setEncoding("utf8").on("data", (text) => (child.errors += text));
  child.ended = new Promise((done) => child.on("exit", done));
  children.push(child);
  return child;
}

// The live processes of the session `sid`; a zombie, which writes nothing more, is not counted.
function sessionMembers(sid) {
  const members = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue; // ended meanwhile
    }
    // "pid (name) state ppid pgrp session …", where the name may hold blanks and parentheses.
    const [state, , , session] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(session) === sid && state !== "Z" && state !== "X") members.push(Number(entry));
  }
  return members;
}

// Ends a process started here with `signal`, then (with SIGKILL) whatever it started that is
// still running, and waits until all of them are gone: Chromium's helpers outlive its main
// process by tens of milliseconds, and a CGI run outlives lighttpd, each writing in a directory
// that stopAll() removes.
export async function stop(child, signal = "SIGTERM") {
  if (child.exitCode === null && child.signalCode === null) child.kill(signal);
  await child.ended;
  await eventually("the end of every process it started", async () => {
    const left = sessionMembers(child.pid);
    for (const pid of left) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // ended meanwhile
      }
    }
    return left.length === 0;
  });
}

// korvane-devcloud with `args` on a free port; `url` is its address.
export async function startDevcloud(args = []) {
  const child = launch(devcloudPath, ["--port", "0", ...args], {});
  const line = await eventually("the stand-in service", async () =>
    child.output.match(/^listening on (\S+)\n/),
  );
  child.url = `http://${line[1]}`;
  return child;
}

// A service of the test's own on a free port: `handle(request, body)` gives {status, body} for
// every call, or a promise of it to hold the answer back.
export async function startScriptedService(handle) {
  const server = createServer((request, response) => {
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (text) => (body += text));
    request.on("end", async () => {
      const answer = await handle(request, body);
      response.writeHead(answer.status, { "Content-Type": "application/json" });
      response.end(answer.body);
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  servers.push(server);
  return `http://127.0.0.1:${server.address().port}`;
}

// A web server of another site: `html` for every request, on a free port of "localhost" (another
// site than the setup page's 127.0.0.1); its address.
export async function startOtherSite(html) {
  const server = createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(html);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  servers.push(server);
  return `http://localhost:${server.address().port}/`;
}

// The agent's environment for a state directory and a service.
export function agentEnvironment(stateDir, serviceUrl) {
  return {
    KORVANE_HOME_URL: serviceUrl,
    KORVANE_HOME_STATE_DIR: stateDir,
    KORVANE_HOME_VOLUMES: `data=${stateDir}`,
    KORVANE_HOME_DSM_RELEASE_URL: `${serviceUrl}/korvane-home-dsm-release.json`,
  };
}

// Runs the agent once with `args` to its end; its exit status.
export async function runAgent(args, env) {
  const child = launch(agentPath, args, { ...env, KORVANE_HOME_TEST_WEB_PORT: "0" });
  const status = await child.ended;
  if (status !== 0) throw new Error(`korvane-home-agent ${args.join(" ")}: ${child.errors}`);
}

// The continuous agent on a free port, once its web server answers; `web` is its address.
export async function startAgent(env) {
  const port = await freePort();
  const child = launch(agentPath, [], { ...env, KORVANE_HOME_TEST_WEB_PORT: String(port) });
  child.port = port;
  child.web = `http://127.0.0.1:${port}`;
  await eventually("the agent's web server", async () => (await fetch(`${child.web}/api/status`)).ok);
  return child;
}

// The DSM session cookie of the administrator the stand-in helpers below know.
export const dsmSession = { name: "id", value: "s1" };

// Stand-ins for DSM's helpers and group file in `dir`, as the CGI settings that point at them: the
// login helper gives the session's cross-site token "t1", the authenticate helper names "admin"
// for that session and token, and the group file lists admin among the administrators.
function dsmStandIns(dir) {
  const script = (name, text) => {
    const path = join(dir, name);
    writeFileSync(path, `#!/bin/sh\n${text}`);
    chmodSync(path, 0o755);
    return path;
  };
  const cookie = `*${dsmSession.name}=${dsmSession.value}*`;
  const login = script("login.cgi", `case "$HTTP_COOKIE" in ${cookie}) printf '{"SynoToken":"t1"}' ;; esac\n`);
  // Each run of the helper is one request that reached index.cgi: it leaves a line in "asked".
  const authenticate = script(
    "authenticate.cgi",
    `echo >> '${join(dir, "asked")}'\n` +
      `case "$HTTP_COOKIE" in ${cookie}) [ "$QUERY_STRING" = SynoToken=t1 ] && echo admin ;; esac\nexit 0\n`,
  );
  const groups = join(dir, "group");
  writeFileSync(groups, "administrators:x:101:admin\nusers:x:100:admin\n");
  return [
    `KORVANE_HOME_TEST_DSM_LOGIN=${login}`,
    `KORVANE_HOME_TEST_DSM_AUTHENTICATE=${authenticate}`,
    `KORVANE_HOME_TEST_DSM_GROUP_FILE=${groups}`,
  ];
}

// lighttpd running the agent as the app's index.cgi, forwarding to `agentPort`, with DSM's
// protection on and stand-ins for DSM's helpers (a browser gets through with `dsmSession`);
// `page` is the address of the setup page, and `asked()` counts the requests that reached
// index.cgi so far.
export async function startCgiHost(agentPort) {
  const port = await freePort();
  const dir = scratchDir();
  const child = launch(
    hostScript,
    [
      String(port),
      agentPath,
      join(dir, "lighttpd"),
      ...dsmStandIns(dir),
      `KORVANE_HOME_TEST_WEB_PORT=${agentPort}`,
    ],
    {},
  );
  child.page = `http://127.0.0.1:${port}/webman/3rdparty/KorvaneHome/index.cgi`;
  child.asked = () => {
    try {
      return readFileSync(join(dir, "asked"), "utf8").length;
    } catch {
      return 0;
    }
  };
  await eventually("lighttpd", async () => (await fetch(child.page)).status !== 0);
  return child;
}

// A headless Chromium of the test's own at `executablePath`; `endpoint` is its debugging
// address, on 127.0.0.1. Playwright's own launch emulates focus on every page it opens, which
// keeps every page visible whatever its window does; connected to this one without its
// defaults (connectOverCDP's noDefaults), the pages of its default context are hidden when
// their window is minimised, as in a desktop browser.
export async function startOwnChromium(executablePath, args) {
  const child = launch(
    executablePath,
    [...args, "--remote-debugging-port=0", `--user-data-dir=${scratchDir()}`, "about:blank"],
    {},
  );
  const line = await eventually("Chromium's debugging address", async () =>
    child.errors.match(/DevTools listening on (ws:\/\/\S+)/),
  );
  child.endpoint = line[1];
  return child;
}

export async function stopAll() {
  await Promise.all(children.splice(0).map((child) => stop(child, "SIGKILL")));
  await Promise.all(servers.splice(0).map((server) => new Promise((done) => server.close(done))));
  for (const dir of directories.splice(0)) rmSync(dir, { recursive: true, force: true });
}
