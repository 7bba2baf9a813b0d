#!/usr/bin/env python3
"""pagebridge benchmark driver, started by bench/run.sh.

Serves the same generated files from the helper, nginx and lighttpd on 127.0.0.1,
measures them interleaved over several rounds, and writes results.md, results.svg
and results.json. Every server and tool it starts is stopped on the way out, and
every pid is also listed in --pidfile so that run.sh can stop it if this dies.
"""

import argparse
import calendar
import email.utils
import http.client
import json
import math
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
LOOPBACK = "127.0.0.1"
FILE_MTIME = calendar.timegm((2024, 1, 2, 3, 4, 5, 0, 0, 0))


def env_int(name, default):
    text = os.environ.get(name, "")
    return int(text) if text.strip() else default


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


class Settings:
    def __init__(self):
        self.quick = os.environ.get("BENCH_QUICK", "") == "1"
        q = self.quick
        self.rounds = env_int("BENCH_ROUNDS", 1 if q else 3)
        self.duration = env_int("BENCH_DURATION", 2 if q else 10)
        self.startup_runs = env_int("BENCH_STARTUP_RUNS", 21 if q else 101)
        self.idle_seconds = env_int("BENCH_IDLE_SECONDS", 30 if q else 60)
        self.wrk_threads = env_int("BENCH_WRK_THREADS", 2)
        self.idle_conns = [1000, 10000]
        self.stream_changes = 100 if q else 1000
        self.round_trips = {"push": 100 if q else 1000, "poll": 20 if q else 1000}
        sections = os.environ.get("BENCH_SECTIONS", "") or "startup,footprint,http,actions,streams,roundtrip"
        self.sections = [s.strip() for s in sections.split(",") if s.strip()]
        if not (1 <= self.rounds <= 20 and 1 <= self.duration <= 120 and 1 <= self.startup_runs <= 2000
                and 1 <= self.idle_seconds <= 600 and 1 <= self.wrk_threads <= 16):
            raise SystemExit("bench: a BENCH_* setting is out of range")


# ---------------------------------------------------------------- processes


class Processes:
    """Every process the driver starts, stopped in reverse order at the end."""

    def __init__(self, pidfile):
        self.pidfile = pidfile
        self.procs = []

    def start(self, argv, **kw):
        proc = subprocess.Popen(argv, **kw)
        self.procs.append(proc)
        with open(self.pidfile, "a") as f:
            f.write(f"{proc.pid}\n")
        return proc

    def note_pid(self, pid):
        with open(self.pidfile, "a") as f:
            f.write(f"{pid}\n")

    def stop(self, proc, grace=5.0):
        if proc.poll() is None:
            children = child_pids(proc.pid)
            proc.terminate()
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(grace)
            for pid in children:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if proc in self.procs:
            self.procs.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.procs)):
            try:
                self.stop(proc)
            except Exception as e:  # keep stopping the others
                log(f"stopping {proc.args[0]}: {e}")


def child_pids(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def process_tree(pid):
    pids, todo = [], [pid]
    while todo and len(pids) < 64:
        p = todo.pop()
        pids.append(p)
        todo.extend(child_pids(p))
    return pids


def cpu_ticks(pids):
    """utime+stime in clock ticks of each pid (all its threads, live and ended)."""
    out = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[pid] = int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return out


def cpu_seconds_between(before, after):
    return sum(t - before.get(pid, 0) for pid, t in after.items()) / CLK_TCK


def run_time_ns(pid):
    """Sum of the run time of the live threads of pid, in nanoseconds (schedstat)."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    except OSError:
        return None
    return total


def proc_status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def wait_file(path, proc, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        if os.path.exists(path):
            return True
        time.sleep(0.01)
    return False


def wait_port(port, proc, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((LOOPBACK, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


# ---------------------------------------------------------------- background tasks


class Periodic(threading.Thread):
    """Calls fn every period seconds until stopped; bounded by max_seconds."""

    def __init__(self, period, fn, max_seconds=6 * 3600):
        super().__init__(daemon=True)
        self.period, self.fn, self.max_seconds = period, fn, max_seconds
        self.halt = threading.Event()

    def run(self):
        end = time.monotonic() + self.max_seconds
        while time.monotonic() < end:
            try:
                self.fn()
            except OSError:
                pass
            if self.halt.wait(self.period):
                return

    def stop(self):
        self.halt.set()
        self.join(5)


def heartbeat_writer(ipc):
    path = os.path.join(ipc, "heartbeat.json")

    def beat():
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write('{"ts_ms":%d}' % int(time.time() * 1000))
        os.replace(tmp, path)

    return Periodic(0.5, beat)


def remove_requests(folder):
    removed = 0
    with os.scandir(folder) as it:
        for e in it:
            if e.name.startswith("req-") and e.name.endswith(".json"):
                try:
                    os.unlink(e.path)
                    removed += 1
                except FileNotFoundError:
                    pass
    return removed


# ---------------------------------------------------------------- fixture and servers


class Fixture:
    def __init__(self, work):
        self.work = work
        self.ipc = os.path.join(work, "ipc")
        self.renders = os.path.join(self.ipc, "renders")
        self.web = os.path.join(work, "web")
        os.makedirs(self.renders)
        os.makedirs(self.web)
        os.chmod(work, 0o755)
        rnd = random.Random(9423)
        pad = 300 - len('{"version":1,"phase":"running","pad":""}')
        self.state = ('{"version":1,"phase":"running","pad":"%s"}' % ("x" * pad)).encode()
        assert len(self.state) == 300
        self.files = {"10k": ("render-10k.png", 10 * 1024), "256k": ("render-256k.png", 256 * 1024),
                      "1m": ("render-1m.png", 1024 * 1024)}
        self.bodies = {}
        self._write(os.path.join(self.ipc, "state.json"), self.state)
        for key, (name, size) in self.files.items():
            self.bodies[key] = rnd.randbytes(size)
            self._write(os.path.join(self.renders, name), self.bodies[key])
        self._write(os.path.join(self.web, "index.html"), b"<!doctype html><title>bench</title>\n")
        self.last_modified = email.utils.formatdate(FILE_MTIME, usegmt=True)

    @staticmethod
    def _write(path, data):
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (FILE_MTIME, FILE_MTIME))


class Server:
    def __init__(self, name, argv, port, procs, log_path, ready_file=None, env=None):
        self.name, self.argv, self.port, self.procs = name, argv, port, procs
        self.log_path, self.ready_file, self.env = log_path, ready_file, env
        self.proc = None

    def start(self):
        if self.ready_file and os.path.exists(self.ready_file):
            os.unlink(self.ready_file)
        with open(self.log_path, "ab") as logf:
            self.proc = self.procs.start(self.argv, stdin=subprocess.DEVNULL, stdout=logf, stderr=logf, env=self.env)
        # The helper listens before it writes its ready file; waiting for the file
        # rather than probing the port keeps the idle measurements free of a probe.
        up = wait_file(self.ready_file, self.proc) if self.ready_file else wait_port(self.port, self.proc)
        if not up:
            raise RuntimeError(f"{self.name} did not start; see its log:\n{tail(self.log_path)}")
        time.sleep(0.2)
        for pid in process_tree(self.proc.pid):
            self.procs.note_pid(pid)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def pids(self):
        return process_tree(self.proc.pid) if self.alive() else []

    def stop(self):
        if self.proc is not None:
            self.procs.stop(self.proc)


def tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


# The helper's ways of serving its connections (PAGEBRIDGE_IO): "helper" runs the
# default (io_uring where the kernel has it), "helper-plain" one call at a time,
# "helper-asio" the portable driver on Asio.
HELPER_IO = {"helper": "ring", "helper-plain": "plain", "helper-asio": "asio"}
# BENCH_BEFORE=PATH: an earlier build of the helper, run with its default driver in
# every HTTP row beside this one, for a before/after comparison from the same run.
BEFORE = "helper-before"
BEFORE_BINARY = os.environ.get("BENCH_BEFORE") or None


def helper_server(helper, fx, procs, work, port, name="helper"):
    if name == BEFORE:
        helper = BEFORE_BINARY
    argv = [helper, "-port", str(port), "-ipc", fx.ipc, "-web", fx.web, "-version", "bench"]
    env = dict(os.environ, PAGEBRIDGE_IO=HELPER_IO.get(name, "ring"))
    return Server(name, argv, port, procs, os.path.join(work, f"{name}.log"),
                  ready_file=os.path.join(fx.ipc, "helper-ready.json"), env=env)


def ceiling_server(fx, procs, tools, work, port):
    """The in-memory ceiling (ceiling_server.cpp): the fixture's files loaded at start,
    one event loop per core, no file work but an action's write and rename."""
    return Server("ceiling", [os.path.join(tools, "ceiling_server"), str(port), fx.ipc, fx.web], port, procs,
                  os.path.join(work, "ceiling.log"))


def nginx_server(fx, procs, work, port):
    d = os.path.join(work, "nginx")
    os.makedirs(d, exist_ok=True)
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = f"""{user}worker_processes 2;
daemon off;
master_process on;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
worker_rlimit_nofile 65536;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  types {{ application/json json; image/png png; text/html html; }}
  default_type application/octet-stream;
  server {{
    listen {LOOPBACK}:{port};
    root {fx.ipc};
    location = /state {{
      alias {fx.ipc}/state.json;
      default_type application/json;
      add_header Cache-Control no-store;
    }}
  }}
}}
"""
    path = os.path.join(d, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    return Server("nginx", [nginx, "-p", d, "-c", path, "-e", os.path.join(d, "error.log")], port, procs,
                  os.path.join(d, "stderr.log"))


def lighttpd_server(fx, procs, work, port, name="lighttpd", stat_cache=True):
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    # Off: every request stats the file, so a replaced state.json is served at once.
    cache = "" if stat_cache else 'server.stat-cache-engine = "disable"\n'
    conf = f"""{cache}server.modules = ("mod_alias", "mod_setenv")
server.document-root = "{fx.ipc}"
server.bind = "{LOOPBACK}"
server.port = {port}
server.errorlog = "{d}/error.log"
server.network-backend = "sendfile"
server.max-keep-alive-requests = 65535
server.max-fds = 65536
server.max-connections = 20000
mimetype.assign = (".png" => "image/png", ".json" => "application/json", ".html" => "text/html")
alias.url = ("/state" => "{fx.ipc}/state.json")
$HTTP["url"] == "/state" {{
  setenv.add-response-header = ("Cache-Control" => "no-store")
}}
"""
    path = os.path.join(d, "lighttpd.conf")
    with open(path, "w") as f:
        f.write(conf)
    lighttpd = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
    return Server(name, [lighttpd, "-D", "-f", path], port, procs, os.path.join(d, "stderr.log"))


# ---------------------------------------------------------------- HTTP rows

SERVERS = ("helper", "nginx", "lighttpd", "lighttpd-nostat")
# The renders never change, so lighttpd's stat cache is fair there; it is measured
# without it only where the answer must follow the file (/state).
RENDER_SERVERS = SERVERS[:3]


class Row:
    def __init__(self, key, label, path, conns, status, body, headers=None, method="GET", target=None,
                 script=None, want_headers=None, servers=RENDER_SERVERS, fresh=False):
        self.key, self.label, self.path, self.conns = key, label, path, conns
        # fresh: the answer must follow a replaced state.json at once.
        self.servers, self.fresh = servers, fresh
        self.status, self.body, self.headers, self.method = status, body, headers or {}, method
        self.target, self.script, self.want_headers = target, script, want_headers or {}

    def path_for(self, server):
        # Every server maps the same paths to the same files.
        return self.path


# Every row's target: ahead of the best reference that answers right.
PEER_TARGET = 1.0


def http_rows(fx):
    rows = []
    for c in (1, 16, 256):
        rows.append(Row(f"state@{c}", 'GET "/state"', "/state", c, 200, fx.state,
                        target=PEER_TARGET, want_headers=STATE_HEADERS, servers=SERVERS, fresh=True))
    for key, label in (("10k", "10 KB render"), ("256k", "256 KB render"), ("1m", "1 MB render")):
        name = fx.files[key][0]
        for c in (16, 256):
            rows.append(Row(f"{key}@{c}", label, f"/renders/{name}", c, 200, fx.bodies[key], target=PEER_TARGET,
                            want_headers={"Content-Type": "image/png", "Last-Modified": fx.last_modified}))
    name = fx.files["10k"][0]
    for c in (16, 256):
        rows.append(Row(f"304@{c}", "10 KB, If-Modified-Since → 304", f"/renders/{name}", c, 304, b"",
                        headers={"If-Modified-Since": fx.last_modified}, target=PEER_TARGET))
    name = fx.files["256k"][0]
    for c in (16, 256):
        rows.append(Row(f"range@{c}", "256 KB, Range: bytes=0-1023 → 206", f"/renders/{name}", c, 206,
                        fx.bodies["256k"][:1024], headers={"Range": "bytes=0-1023"}, target=PEER_TARGET,
                        want_headers={"Content-Range": f"bytes 0-1023/{len(fx.bodies['256k'])}"}))
    return rows


STATE_HEADERS = {"Cache-Control": "no-store", "Content-Type": "application/json"}


# What no real server can beat: measured in every row, never a reference.
CEILING = "ceiling"
# The targets against the ceiling, on the small rows: throughput at least this share
# of the ceiling's, CPU per answer at most this multiple of the ceiling's.
CEILING_RPS_TARGET = 0.95
CEILING_CPU_TARGET = 1.2
CEILING_ROWS = ("state@16", "state@256", "10k@16", "10k@256", "304@16", "304@256")


def row_servers(row):
    """The servers measured on a row: its references, every way of the helper and the ceiling."""
    names = list(row.servers) if isinstance(row, Row) else list(row.get("servers", RENDER_SERVERS))
    return names[:1] + ["helper-plain", "helper-asio"] + names[1:] + [CEILING] + ([BEFORE] if BEFORE_BINARY else [])


def check_answer(port, method, path, headers, want_status, want_body, want_headers=None):
    """One request before measuring; returns a list of problems (empty when right)."""
    try:
        conn = http.client.HTTPConnection(LOOPBACK, port, timeout=5)
        conn.request(method, path, headers=headers)
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
    except (OSError, http.client.HTTPException) as e:
        return [f"no answer ({e.__class__.__name__})"]
    problems = []
    if resp.status != want_status:
        problems.append(f"status {resp.status}, want {want_status}")
    if body != want_body:
        problems.append(f"{len(body)} B body" + (f", want {len(want_body)} B" if len(body) != len(want_body)
                                                else ", content differs"))
    for name, want in (want_headers or {}).items():
        got = resp.getheader(name)
        if got != want:
            problems.append(f"{name} {got!r}, want {want!r}")
    return problems


def get_body(port, path):
    conn = http.client.HTTPConnection(LOOPBACK, port, timeout=5)
    try:
        conn.request("GET", path)
        return conn.getresponse().read()
    finally:
        conn.close()


def replace_file(path, data, mtime=None):
    """Writes a new file and renames it over `path`, as the plugin replaces its state."""
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(tmp, (mtime, mtime))
    os.rename(tmp, path)


def check_fresh(port, fx):
    """Replaces state.json the way the plugin does (new file, then rename) right after a
    request and asks again: the answer must be the new content. Returns the problems."""
    path = os.path.join(fx.ipc, "state.json")
    other = fx.state.replace(b'"version":1', b'"version":2')
    assert len(other) == len(fx.state) and other != fx.state
    stale = 0
    try:
        for _ in range(3):
            for before, after in ((fx.state, other), (other, fx.state)):
                get_body(port, "/state")
                replace_file(path, after)
                if get_body(port, "/state") == before:
                    stale += 1
    except (OSError, http.client.HTTPException) as e:
        return [f"no answer while checking freshness ({e.__class__.__name__})"]
    finally:
        replace_file(path, fx.state, FILE_MTIME)
    return [f"answered with the old state.json in {stale} of 6 requests made right after it was replaced"] if stale else []


UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}


def parse_duration(text):
    m = re.fullmatch(r"([0-9.]+)(us|ms|s|m|h)", text)
    return float(m.group(1)) * UNITS[m.group(2)] if m else None


def parse_wrk(out):
    r = {"rps": None, "requests": 0, "p50": None, "p99": None, "non2xx": 0, "socket_errors": 0}
    if m := re.search(r"Requests/sec:\s+([0-9.]+)", out):
        r["rps"] = float(m.group(1))
    if m := re.search(r"(\d+) requests in", out):
        r["requests"] = int(m.group(1))
    for pct, key in (("50", "p50"), ("99", "p99")):
        if m := re.search(rf"^\s+{pct}(?:\.000)?%\s+(\S+)", out, re.M):
            r[key] = parse_duration(m.group(1))
    if m := re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out):
        r["non2xx"] = int(m.group(1))
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out):
        r["socket_errors"] = sum(int(g) for g in m.groups())
    return r


def run_counting_cpu(argv, timeout):
    """Runs argv to its end; returns its CompletedProcess and the CPU seconds
    (user + system) it used. The only child reaped meanwhile is this one: the
    servers run on, and the bench's other helpers are threads."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return done, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def run_wrk(cfg, port, path, conns, headers=None, script=None):
    argv = ["wrk", "-t", str(min(cfg.wrk_threads, conns)), "-c", str(conns), "-d", f"{cfg.duration}s",
            "--timeout", "5s", "--latency"]
    for k, v in (headers or {}).items():
        argv += ["-H", f"{k}: {v}"]
    if script:
        argv += ["-s", script]
    argv.append(f"http://{LOOPBACK}:{port}{path}")
    try:
        done, cpu = run_counting_cpu(argv, cfg.duration + 60)
    except subprocess.TimeoutExpired:
        return {"rps": None, "error": "wrk timed out"}
    r = parse_wrk(done.stdout)
    if r.get("requests"):
        r["client_cpu_us"] = cpu / r["requests"] * 1e6
    if done.returncode != 0 or r["rps"] is None:
        r["error"] = f"wrk failed: {done.stderr.strip()[:200] or done.stdout.strip()[:200]}"
    return r


def measure_row(cfg, server, row):
    if not server.alive():
        return {"rps": None, "error": f"{server.name} not running"}
    before = cpu_ticks(server.pids())
    r = run_wrk(cfg, server.port, row.path_for(server), row.conns, row.headers, row.script)
    after = cpu_ticks(server.pids())
    if r.get("requests"):
        r["cpu_us"] = cpu_seconds_between(before, after) / r["requests"] * 1e6
    return r


def http_section(cfg, fx, procs, helper, tools, work, data):
    rows = http_rows(fx)
    servers = [helper_server(helper, fx, procs, work, free_port()),
               helper_server(helper, fx, procs, work, free_port(), name="helper-plain"),
               helper_server(helper, fx, procs, work, free_port(), name="helper-asio"),
               nginx_server(fx, procs, work, free_port()),
               lighttpd_server(fx, procs, work, free_port()),
               lighttpd_server(fx, procs, work, free_port(), name="lighttpd-nostat", stat_cache=False),
               ceiling_server(fx, procs, tools, work, free_port())]
    if BEFORE_BINARY:
        servers.append(helper_server(helper, fx, procs, work, free_port(), name=BEFORE))
    for s in servers:
        s.start()
        log(f"{s.name} listening on {LOOPBACK}:{s.port}")
    out = data.setdefault("http", {"rows": [], "checks": {}, "samples": {}})
    try:
        for row in rows:
            out["rows"].append({"key": row.key, "label": row.label, "conns": row.conns, "target": row.target,
                                "want": f"{row.status}, {len(row.body)} B", "servers": list(row.servers)})
            for s in servers:
                if s.name not in row_servers(row):
                    continue
                problems = check_answer(s.port, row.method, row.path_for(s), row.headers, row.status, row.body,
                                        row.want_headers)
                # The ceiling holds what it loaded at start: by design it never follows a change.
                if row.fresh and not problems and s.name != CEILING:
                    problems = check_fresh(s.port, fx)
                out["checks"].setdefault(row.key, {})[s.name] = problems
                if problems:
                    log(f"{row.key} {s.name}: WRONG ANSWER: {'; '.join(problems)}")
        restarts = 0
        for rnd in range(cfg.rounds):
            for i, row in enumerate(rows):
                mine = [s for s in servers if s.name in row_servers(row)]
                k = (rnd + i) % len(mine)
                for s in mine[k:] + mine[:k]:
                    if not s.alive() and restarts < 3:
                        restarts += 1
                        note = f"{s.name} had ended (status {s.proc.poll()}) before {row.key}, round {rnd + 1}"
                        out.setdefault("restarts", []).append(note)
                        log(note + "; restarting it")
                        s.stop()
                        s.start()
                    r = measure_row(cfg, s, row)
                    out["samples"].setdefault(row.key, {}).setdefault(s.name, []).append(r)
                    log(f"round {rnd + 1}/{cfg.rounds} {row.key:10} {s.name:9} "
                        f"{fmt_num(r.get('rps'))} req/s" + (f" [{r['error']}]" if r.get("error") else "")
                        + (f" [{r['non2xx']} non-2xx/3xx]" if r.get("non2xx") else ""))
    finally:
        for s in servers:
            s.stop()


# ---------------------------------------------------------------- actions


# Who is measured in the actions section: the helper (every way of serving its
# connections) without a body and with a small one, and the file-work floor.
ACTION_RUNS = {
    "helper": ("helper", False),
    "helper-body": ("helper", True),
    "helper-plain": ("helper-plain", False),
    "helper-plain-body": ("helper-plain", True),
    "helper-asio": ("helper-asio", False),
    "helper-asio-body": ("helper-asio", True),
    "ceiling": (CEILING, False),
    "ceiling-body": (CEILING, True),
}
# Actions: the helper's share of the ceiling doing the same write and rename per action.
ACTIONS_CEILING_TARGET = 0.85
SMALL_BODY = "x" * 150


def actions_section(cfg, fx, procs, helper, tools, work, data):
    out = data.setdefault("actions", {"floor": [], "conns": 16, "check": []})
    for who in ACTION_RUNS:
        out.setdefault(who, [])
    scripts = {}
    for with_body in (False, True):
        scripts[with_body] = os.path.join(work, f"post{'-body' if with_body else ''}.lua")
        with open(scripts[with_body], "w") as f:
            f.write('wrk.method = "POST"\n')
            if with_body:
                f.write(f'wrk.body = "{SMALL_BODY}"\nwrk.headers["Content-Type"] = "text/plain"\n')
    floor_dir = os.path.join(work, "floor")
    os.makedirs(floor_dir, exist_ok=True)
    servers = {name: helper_server(helper, fx, procs, work, free_port(), name=name) for name in HELPER_IO}
    servers[CEILING] = ceiling_server(fx, procs, tools, work, free_port())
    path = "/action?type=bench&x=1"
    try:
        for server in servers.values():
            server.start()
            problems = check_answer(server.port, "POST", path, {}, 202, b"")
            time.sleep(0.2)
            if not problems and remove_requests(fx.ipc) != 1:
                problems = ["no request file written"]
            out["check"] += [f"{server.name}: {p}" for p in problems]
        if out["check"]:
            log(f"actions helper: WRONG ANSWER: {'; '.join(out['check'])}")
        for rnd in range(cfg.rounds):
            order = list(ACTION_RUNS) + ["floor"]
            if rnd % 2 == 1:
                order.reverse()
            for who in order:
                folder = fx.ipc if who != "floor" else floor_dir
                cleaner = Periodic(0.1, lambda folder=folder: remove_requests(folder))
                cleaner.start()
                try:
                    if who != "floor":
                        name, with_body = ACTION_RUNS[who]
                        r = measure_row(cfg, servers[name], Row("action", "", path, out["conns"], 202, b"",
                                                                method="POST", script=scripts[with_body]))
                    else:
                        r = run_floor(cfg, tools, floor_dir)
                finally:
                    cleaner.stop()
                    remove_requests(folder)
                out[who].append(r)
                log(f"round {rnd + 1}/{cfg.rounds} actions {who:17} {fmt_num(r.get('rps'))} /s"
                    + (f" [{r['error']}]" if r.get("error") else "")
                    + (f" [{r['non2xx']} non-2xx/3xx]" if r.get("non2xx") else ""))
    finally:
        for server in servers.values():
            server.stop()
        remove_requests(fx.ipc)


# ---------------------------------------------------------------- live state streams

STREAMS = 100


def streams_section(cfg, fx, procs, helper, tools, work, data):
    """100 open /state event streams, each of which must deliver every one of the
    changes (state.json replaced one after another, each awaited on every stream)."""
    server = helper_server(helper, fx, procs, work, free_port())
    server.start()
    try:
        done = subprocess.run([os.path.join(tools, "stream_fanout"), str(server.port), fx.ipc, str(STREAMS),
                               str(cfg.stream_changes)],
                              capture_output=True, text=True, timeout=60 + cfg.stream_changes * 5)
    finally:
        server.stop()
        # The other sections serve the fixture's own state.
        Fixture._write(os.path.join(fx.ipc, "state.json"), fx.state)
    out = {"streams": STREAMS, "changes": cfg.stream_changes}
    m = re.search(r"delivered=(\d+) missing=(\d+) p50_us=(-?\d+) p99_us=(-?\d+) max_us=(-?\d+)", done.stdout)
    if not m:
        out["error"] = f"stream_fanout failed: {done.stderr.strip()[:200]}"
    else:
        out.update(delivered=int(m.group(1)), missing=int(m.group(2)), p50_us=int(m.group(3)),
                   p99_us=int(m.group(4)), max_us=int(m.group(5)))
    data["streams"] = out
    log(f"streams: {done.stdout.strip() or out.get('error')}")


# ---------------------------------------------------------------- action round trips

# Today's polling design: the plugin lists its folder every 50 ms, the page asks
# for /state every 250 ms.
PLUGIN_POLL_MS = 50
PAGE_POLL_MS = 250
ROUND_TRIP_MODES = {"push": [], "poll": ["--poll-ms", str(PLUGIN_POLL_MS)]}


def start_plugin(plugin, helper, procs, folder, options):
    """Starts the sample plugin (which starts the helper); its pid, its helper's
    pid and the port, once it has printed them."""
    web = os.path.join(folder, "web")
    os.makedirs(web)
    with open(os.path.join(web, "index.html"), "w") as f:
        f.write("<!doctype html><title>bench</title>\n")
    log_path = os.path.join(folder, "plugin.log")
    with open(log_path, "ab") as logf:
        proc = procs.start([plugin, *options, helper, web, os.path.join(folder, "ipc")],
                           stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
    deadline = time.monotonic() + 15
    while True:
        with open(log_path, errors="replace") as f:
            m = re.search(r"pid \d+; helper pid (\d+) on port (\d+)", f.read())
        if m:
            procs.note_pid(int(m.group(1)))
            return proc, int(m.group(1)), int(m.group(2)), log_path
        if proc.poll() is not None or time.monotonic() > deadline:
            procs.stop(proc)
            raise RuntimeError(f"the sample plugin did not start; see its log:\n{tail(log_path)}")
        time.sleep(0.02)


def stop_plugin(procs, proc, helper_pid, log_path):
    """The plugin's first stop signal stops its heartbeat; a second one makes it
    end its helper at once rather than wait for the helper's watchdog."""
    if proc.poll() is None:
        proc.terminate()
        deadline = time.monotonic() + 2
        while proc.poll() is None and time.monotonic() < deadline and "heartbeat stopped" not in tail(log_path, 3):
            time.sleep(0.02)
        if proc.poll() is None:
            proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
    procs.stop(proc)
    try:
        os.kill(helper_pid, signal.SIGKILL)  # only if the plugin could not end it
    except ProcessLookupError:
        pass


def roundtrip_section(cfg, procs, helper, plugin, tools, work, data):
    """Action round trips through the sample plugin, one at a time: push on both
    sides (the plugin woken by each request file, the client on a live stream)
    against today's polling on both sides."""
    if not os.access(plugin, os.X_OK):
        raise RuntimeError(f"{plugin} not built (make bench builds it)")
    out = data.setdefault("roundtrip", {"plugin_poll_ms": PLUGIN_POLL_MS, "page_poll_ms": PAGE_POLL_MS,
                                        "modes": {}})
    for mode, options in ROUND_TRIP_MODES.items():
        trips = cfg.round_trips[mode]
        r = out["modes"][mode] = {"trips": trips, "problems": []}
        folder = os.path.join(work, f"roundtrip-{mode}")
        proc, helper_pid, port, log_path = start_plugin(plugin, helper, procs, folder, options)
        try:
            argv = [os.path.join(tools, "round_trip"), mode, str(port), str(trips)]
            if mode == "poll":
                argv.append(str(PAGE_POLL_MS))
            tool = procs.start(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
            try:
                stdout, stderr = tool.communicate(timeout=60 + trips * 6)
            finally:
                procs.stop(tool)
            if proc.poll() is not None:
                r["problems"].append(f"the plugin ended during the run (status {proc.returncode})")
                log(f"round trips {mode}: the plugin's log ends:\n{tail(log_path)}")
        finally:
            stop_plugin(procs, proc, helper_pid, log_path)
        m = re.search(r"trips=\d+ delivered=(\d+) missing=(\d+) wrong=(\d+) p50_us=(-?\d+) p99_us=(-?\d+) "
                      r"max_us=(-?\d+)", stdout)
        s = re.search(r"^samples_us((?: \d+)*)$", stdout, re.M)
        if not m or not s:
            r["problems"].append(f"round_trip failed: {' / '.join(stderr.strip().splitlines())[:300]}")
        else:
            r.update(delivered=int(m.group(1)), missing=int(m.group(2)), wrong=int(m.group(3)),
                     p50_us=int(m.group(4)), p99_us=int(m.group(5)), max_us=int(m.group(6)),
                     samples_us=[int(x) for x in s.group(1).split()])
            if r["missing"]:
                r["problems"].append(f"{r['missing']} of {trips} round trips never came back")
            if r["wrong"]:
                r["problems"].append(f"{r['wrong']} wrong answers: " + "; ".join(stderr.strip().splitlines()[:3]))
        log(f"round trips {mode}: {m.group(0) if m else ''} {'; '.join(r['problems'])}".rstrip())


def run_floor(cfg, tools, folder):
    try:
        done, cpu = run_counting_cpu([os.path.join(tools, "file_floor"), folder, str(cfg.duration)],
                                     cfg.duration + 30)
    except subprocess.TimeoutExpired:
        return {"rps": None, "error": "file_floor timed out"}
    m = re.search(r"ops=(\d+) seconds=([0-9.]+)", done.stdout)
    if done.returncode != 0 or not m:
        return {"rps": None, "error": f"file_floor failed: {done.stderr.strip()[:200]}"}
    ops = int(m.group(1))
    return {"rps": ops / float(m.group(2)), "cpu_us": cpu / ops * 1e6 if ops else None}


# ---------------------------------------------------------------- start-up


def startup_section(cfg, helper, tools, work, data):
    d = os.path.join(work, "startup")
    ipc, web = os.path.join(d, "ipc"), os.path.join(d, "web")
    os.makedirs(os.path.join(ipc, "renders"), exist_ok=True)
    os.makedirs(web, exist_ok=True)
    ready = os.path.join(ipc, "helper-ready.json")
    argv = [os.path.join(tools, "start_timer"), str(cfg.startup_runs), "3", "3000", ready,
            "helper", helper, "-port", "0", "-ipc", ipc, "-web", web, "-version", "bench", ":::",
            "trivial-static", os.path.join(tools, "trivial_start_c"), ready, ":::",
            "trivial-libstdc++", os.path.join(tools, "trivial_start_cxx"), ready]
    log(f"start-up: {cfg.startup_runs} runs of each program, interleaved")
    timer = subprocess.run(argv, capture_output=True, text=True, timeout=60 + cfg.startup_runs * 3 * 4)
    out = data.setdefault("startup", {"runs": cfg.startup_runs, "samples": {}, "failures": {}})
    for line in timer.stdout.splitlines():
        parts = line.split()
        if len(parts) == 2:
            out["samples"].setdefault(parts[0], []).append(float(parts[1]))
        elif len(parts) == 3 and parts[1] == "fail":
            out["failures"].setdefault(parts[0], []).append(parts[2])
    if timer.returncode != 0:
        out["error"] = timer.stderr.strip()[:300]
    for name, fails in out["failures"].items():
        log(f"start-up {name}: {len(fails)} failed runs ({fails[0]})")


# ---------------------------------------------------------------- footprint


def read_line(proc, seconds):
    ready, _, _ = select.select([proc.stdout], [], [], seconds)
    return proc.stdout.readline().strip() if ready else ""


def footprint_section(cfg, fx, procs, helper, tools, work, data):
    out = data.setdefault("footprint", {"idle_seconds": cfg.idle_seconds, "conns": []})
    server = helper_server(helper, fx, procs, work, free_port())
    server.start()
    pid = server.proc.pid
    try:
        time.sleep(1.0)
        out["rss_idle_kb"] = proc_status(pid, "VmRSS")
        out["threads_idle"] = proc_status(pid, "Threads")
        log(f"idle: {out['rss_idle_kb']} kB resident; measuring CPU for {cfg.idle_seconds} s")
        ns0, t0, w0 = run_time_ns(pid), cpu_ticks([pid]), time.monotonic()
        time.sleep(cfg.idle_seconds)
        ns1, t1, w1 = run_time_ns(pid), cpu_ticks([pid]), time.monotonic()
        if server.alive() and ns0 is not None and ns1 is not None:
            out["idle_cpu_sched_ms_per_s"] = (ns1 - ns0) / 1e6 / (w1 - w0)
            out["idle_cpu_ticks_ms_per_s"] = cpu_seconds_between(t0, t1) * 1e3 / (w1 - w0)
            # schedstat is precise but forgets threads that ended; ticks do not.
            out["idle_cpu_ms_per_s"] = max(out["idle_cpu_sched_ms_per_s"], out["idle_cpu_ticks_ms_per_s"])
        else:
            out["error"] = f"helper ended during the idle period (status {server.proc.poll()})"
            return
        for n in cfg.idle_conns:
            out["conns"].append(hold_connections(server, fx, tools, n))
            time.sleep(2.0)  # let the helper let go of the last batch
    finally:
        server.stop()


def hold_connections(server, fx, tools, n):
    pid = server.proc.pid
    r = {"n": n, "rss_before_kb": proc_status(pid, "VmRSS")}
    tool = subprocess.Popen([os.path.join(tools, "idle_conns"), str(server.port), str(n), "/state", "300"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    with open(server.procs.pidfile, "a") as f:
        f.write(f"{tool.pid}\n")
    try:
        line = read_line(tool, 90)
        r["opened_line"] = line
        for k, v in re.findall(r"(\w+)=(\d+)", line):
            r[k] = int(v)
        time.sleep(1.0)
        r["rss_with_kb"] = proc_status(pid, "VmRSS")
        r["threads_with"] = proc_status(pid, "Threads")
        r["state_check"] = check_answer(server.port, "GET", "/state", {}, 200, fx.state, STATE_HEADERS)
        r["state_answered"] = not any(p.startswith("no answer") for p in r["state_check"])
        tool.stdin.close()
        line = read_line(tool, 30)
        if m := re.match(r"held=(\d+)", line):
            r["held"] = int(m.group(1))
    finally:
        if tool.poll() is None:
            tool.kill()
        tool.wait(10)
    if r.get("rss_with_kb") is not None and r.get("rss_before_kb") is not None:
        r["kb_per_conn"] = (r["rss_with_kb"] - r["rss_before_kb"]) / n
    log(f"{n} idle connections: {r.get('opened_line')}, held={r.get('held')}, "
        f"RSS {r.get('rss_before_kb')} -> {r.get('rss_with_kb')} kB, /state: "
        f"{'; '.join(r['state_check']) or 'right'}")
    return r


# ---------------------------------------------------------------- summary


def fmt_num(x):
    if x is None:
        return "—"
    if abs(x) >= 100:
        return f"{x:,.0f}"
    return f"{x:.3g}"


def fmt_time(s):
    if s is None:
        return "—"
    if s < 1e-3:
        return f"{s * 1e6:.0f} µs"
    if s < 1:
        return f"{s * 1e3:.2f} ms"
    return f"{s:.2f} s"


def spread(xs, fmt=fmt_num):
    xs = [x for x in xs if x is not None]
    if not xs:
        return "—"
    if len(xs) == 1:
        return fmt(xs[0])
    return f"{fmt(statistics.median(xs))} ({fmt(min(xs))}–{fmt(max(xs))})"


def fmt_cpu(us):
    return f"{us:.1f} µs"


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def verdict(ratio, target, wrong=False, lower_is_better=False):
    if target is None:
        return ""
    if wrong:
        return "**missed** (wrong answers)"
    if ratio is None:
        return "not measured"
    ok = ratio <= target if lower_is_better else ratio >= target
    return "met" if ok else "**missed**"




def ratio_text(ratio, wrong):
    if ratio is None:
        return "—"
    # Cut, not rounded, so that a ratio just under a target never reads as the target itself.
    shown = math.floor(ratio * 100) / 100
    return f"({shown:.2f}×: not valid, the helper's answers are wrong)" if wrong else f"{shown:.2f}×"


def summarize(data):
    """Adds medians, ratios and target verdicts to data['summary']."""
    summary = {"http": [], "targets": [], "chart": []}
    http = data.get("http")
    for row in (http or {}).get("rows", []):
        key = row["key"]
        entry = {"row": row, "servers": {}}
        names = row.get("servers", RENDER_SERVERS)
        for name in row_servers(row):
            samples = http["samples"].get(key, {}).get(name, [])
            problems = list(http["checks"].get(key, {}).get(name, []))
            non2xx = sum(s.get("non2xx", 0) for s in samples)
            if non2xx:
                problems.append(f"{non2xx} answers were not 2xx/3xx while measured")
            errors = sorted({s["error"] for s in samples if s.get("error")})
            entry["servers"][name] = {
                "rps": [s.get("rps") for s in samples if not s.get("error")],
                "p50": [s.get("p50") for s in samples if not s.get("error")],
                "p99": [s.get("p99") for s in samples if not s.get("error")],
                "cpu_us": [s.get("cpu_us") for s in samples if not s.get("error")],
                "socket_errors": sum(s.get("socket_errors", 0) for s in samples),
                "problems": problems + errors,
                "wrong": bool(problems),
            }
        refs = [(median(entry["servers"][n]["rps"]), n) for n in names[1:]
                if not entry["servers"][n]["wrong"] and median(entry["servers"][n]["rps"]) is not None]
        best = max(refs) if refs else (None, None)
        h = entry["servers"]["helper"]
        hm = median(h["rps"])
        entry["best_ref"] = best[1]
        entry["ratio"] = hm / best[0] if hm is not None and best[0] else None
        entry["verdict"] = verdict(entry["ratio"], row["target"], h["wrong"])
        pm = median(entry["servers"]["helper-plain"]["rps"])
        entry["ring_vs_plain"] = hm / pm if hm is not None and pm else None
        am = median(entry["servers"]["helper-asio"]["rps"])
        entry["asio_vs_plain"] = am / pm if am is not None and pm else None
        c = entry["servers"][CEILING]
        cm, hc, cc = median(c["rps"]), median(h["cpu_us"]), median(c["cpu_us"])
        entry["vs_ceiling"] = hm / cm if hm is not None and cm else None
        entry["cpu_vs_ceiling"] = hc / cc if hc is not None and cc else None
        # A wrong ceiling (a body unlike the helper's) measures something else.
        entry["ceiling_wrong"] = h["wrong"] or c["wrong"]
        if BEFORE in entry["servers"]:
            b = entry["servers"][BEFORE]
            bm, bc = median(b["rps"]), median(b["cpu_us"])
            entry["vs_before"] = hm / bm if hm is not None and bm else None
            entry["cpu_vs_before"] = hc / bc if hc is not None and bc else None
        summary["http"].append(entry)
        short = {"state": '"/state"', "10k": "10 KB", "256k": "256 KB", "1m": "1 MB", "304": "304 (10 KB)",
                 "range": "range 1 KB of 256 KB"}[key.split("@")[0]]
        summary["chart"].append((f"{short} × {row['conns']} conns", entry["ratio"], row["target"], h["wrong"]))
        if row["target"] is not None:
            summary["targets"].append({
                "name": f"{row['label']} at {row['conns']} connection{'s' if row['conns'] > 1 else ''} ≥ "
                        f"{row['target']:.1f}× best reference",
                "value": ratio_text(entry["ratio"], h["wrong"]),
                "verdict": entry["verdict"]})
        if key in CEILING_ROWS:
            summary["targets"].append({
                "name": f"{row['label']} at {row['conns']} connections ≥ {CEILING_RPS_TARGET:.2f}× the in-memory "
                        "ceiling",
                "value": ratio_text(entry["vs_ceiling"], entry["ceiling_wrong"]),
                "verdict": verdict(entry["vs_ceiling"], CEILING_RPS_TARGET, entry["ceiling_wrong"])})
            summary["targets"].append({
                "name": f"{row['label']} at {row['conns']} connections: CPU per answer ≤ {CEILING_CPU_TARGET:.1f}× "
                        "the ceiling's",
                "value": ratio_text(entry["cpu_vs_ceiling"], entry["ceiling_wrong"]),
                "verdict": verdict(entry["cpu_vs_ceiling"], CEILING_CPU_TARGET, entry["ceiling_wrong"],
                                   lower_is_better=True)})
            summary["chart"].append((f"{short} × {row['conns']} ÷ ceiling", entry["vs_ceiling"], CEILING_RPS_TARGET,
                                     entry["ceiling_wrong"]))
    acts = data.get("actions")
    if acts:
        meds = {who: median([s.get("rps") for s in acts.get(who, []) if not s.get("error")])
                for who in list(ACTION_RUNS) + ["floor"]}
        fm = meds["floor"]
        problems = list(acts.get("check", []))
        non2xx = sum(s.get("non2xx", 0) for who in ACTION_RUNS for s in acts.get(who, []))
        if non2xx:
            problems.append(f"{non2xx} answers were not 2xx/3xx while measured")
        ratios = {who: meds[who] / fm if meds[who] is not None and fm else None for who in ACTION_RUNS}
        # Each helper run against the ceiling run with the same body.
        vs_ceiling = {}
        for who, (name, with_body) in ACTION_RUNS.items():
            cm = meds[CEILING + ("-body" if with_body else "")]
            vs_ceiling[who] = meds[who] / cm if meds[who] is not None and cm else None
        summary["actions"] = {"medians": meds, "floor": fm, "ratios": ratios, "ratio": ratios["helper"],
                              "vs_ceiling": vs_ceiling, "problems": problems}
        for who, label in (("helper", "actions/s"), ("helper-body", "actions with a small body")):
            summary["targets"].append({
                "name": f"{label} ≥ {ACTIONS_CEILING_TARGET:.2f}× the ceiling doing the same write and rename",
                "value": ratio_text(vs_ceiling[who], bool(problems)),
                "verdict": verdict(vs_ceiling[who], ACTIONS_CEILING_TARGET, bool(problems))})
        summary["chart"].append(("actions ÷ ceiling", vs_ceiling["helper"], ACTIONS_CEILING_TARGET, bool(problems)))
        summary["chart"].append(("actions with a body ÷ ceiling", vs_ceiling["helper-body"], ACTIONS_CEILING_TARGET,
                                 bool(problems)))
    st = data.get("startup")
    if st:
        med = {n: median(v) for n, v in st["samples"].items()}
        h, t = med.get("helper"), med.get("trivial-libstdc++")
        ratio = h / t if h and t else None
        wrong = bool(st["failures"].get("helper"))
        summary["startup"] = {"medians": med, "ratio": ratio,
                              "ratio_static": h / med["trivial-static"] if h and med.get("trivial-static") else None}
        # The target is the trivial C++ program; the static C-like build is the floor
        # beneath it, reported beside it in the start-up section.
        summary["targets"].append({"name": "start-up ≤ 1.2× the trivial C++ program (linked to libstdc++)",
                                   "value": ratio_text(ratio, wrong),
                                   "verdict": verdict(ratio, 1.2, wrong, lower_is_better=True)})
        summary["chart"].append(("start-up: trivial C++ ÷ helper", 1 / ratio if ratio else None, 1 / 1.2, wrong))
    sm = data.get("streams")
    if sm:
        want = sm["streams"] * sm["changes"]
        ok = not sm.get("error") and sm.get("missing") == 0 and sm.get("delivered") == want
        summary["targets"].append({
            "name": f"{sm['streams']} open streams each deliver every one of {sm['changes']:,} state changes",
            "value": sm.get("error") or f"{sm.get('delivered', 0):,} of {want:,} delivered",
            "verdict": "met" if ok else "**missed**"})
    push = (data.get("roundtrip") or {}).get("modes", {}).get("push")
    if push:
        wrong = bool(push["problems"])
        for key, limit in (("p50_us", 1.0), ("p99_us", 5.0)):
            ms = push[key] / 1000 if push.get(key, -1) >= 0 else None
            summary["targets"].append({
                "name": f"action round trip, push: {key[:3]} ≤ {limit:g} ms",
                "value": f"{ms:.2f} ms" if ms is not None else "—",
                "verdict": verdict(ms, limit, wrong, lower_is_better=True)})
    fp = data.get("footprint")
    if fp:
        rss = fp.get("rss_idle_kb")
        summary["targets"].append({"name": "idle resident memory ≤ 3 MB",
                                   "value": f"{rss / 1024:.2f} MB" if rss else "—",
                                   "verdict": verdict(rss / 1024 if rss else None, 3.0, lower_is_better=True)})
        cpu = fp.get("idle_cpu_ms_per_s")
        summary["targets"].append({"name": "idle CPU ≤ 1 ms per second",
                                   "value": f"{cpu:.3f} ms/s" if cpu is not None else "—",
                                   "verdict": verdict(cpu, 1.0, lower_is_better=True)})
        big = max(fp.get("conns", []), key=lambda c: c["n"], default=None)
        if big:
            per = big.get("kb_per_conn")
            wrong = big.get("ok", 0) < big["n"]
            summary["targets"].append({
                "name": f"≤ 32 KB per idle connection (at {big['n']:,})",
                "value": f"{per:.1f} KB" if per is not None else "—",
                "verdict": verdict(per, 32.0, wrong, lower_is_better=True)})
            held = big.get("held", 0) == big["n"] and big.get("opened", 0) == big["n"]
            answered = big.get("state_answered", False)
            right = not big.get("state_check")
            value = (f"{big.get('held', 0):,} of {big['n']:,} held; /state "
                     + ("answered right" if right else "answered wrong: " + "; ".join(big["state_check"])))
            summary["targets"].append({
                "name": f"{big['n']:,} idle connections held while /state answers",
                "value": value,
                "verdict": "met" if held and answered and right else
                ("**missed** (wrong answers)" if held and answered else "**missed**")})
    data["summary"] = summary


# ---------------------------------------------------------------- report


def machine_info(repo, helper, work):
    def first_line(argv):
        try:
            p = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return ((p.stdout or "") + (p.stderr or "")).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "unknown"

    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), cpu)
    except OSError:
        pass
    try:
        with open("/proc/meminfo") as f:
            mem = int(next(l for l in f if l.startswith("MemTotal")).split()[1])
    except (OSError, StopIteration, ValueError):
        mem = None
    distro = "Linux"
    try:
        with open("/etc/os-release") as f:
            distro = next((l.split("=", 1)[1].strip().strip('"') for l in f if l.startswith("PRETTY_NAME")),
                          distro)
    except OSError:
        pass
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    commit = first_line(["git", "-C", repo, "rev-parse", "--short", "HEAD"])
    dirty = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    return {
        "cpu": cpu, "cores": os.cpu_count(), "mem_mb": mem // 1024 if mem else None,
        "kernel": os.uname().release, "distro": distro,
        "filesystem": first_line(["stat", "-f", "-c", "%T", work]),
        "load_at_start": load,
        "wrk": first_line(["wrk", "-v"]).split(" Copyright")[0],
        "nginx": first_line([shutil.which("nginx") or "/usr/sbin/nginx", "-v"]),
        "lighttpd": first_line([shutil.which("lighttpd") or "/usr/sbin/lighttpd", "-v"]).split(" - ")[0],
        "gxx": first_line([os.environ.get("CXX", "g++"), "--version"]),
        "python": sys.version.split()[0],
        "helper": f"{helper} at commit {commit}" + (" with uncommitted changes" if dirty else ""),
    }


def write_markdown(path, data, cfg):
    m, s = data["machine"], data["summary"]
    L = []
    add = L.append
    add("# pagebridge benchmark results\n")
    add(f"Generated by `make bench` on {data['date']} in {data['elapsed_s'] / 60:.1f} min. "
        f"Mode: {'QUICK (validation only; figures are not meaningful)' if cfg.quick else 'full'}: "
        f"{cfg.rounds} round(s), {cfg.duration} s per measurement, {cfg.startup_runs} start-up runs per "
        f"program, {cfg.idle_seconds} s idle. Sections: {', '.join(cfg.sections)}.\n")
    add("## Machine and tools\n")
    add(f"- {m['distro']}, kernel {m['kernel']}; {m['cpu']}, {m['cores']} cores; "
        f"{m['mem_mb']} MB memory; temporary files on {m['filesystem']}; load average at start {m['load_at_start']}")
    add(f"- {m['wrk']}; {m['nginx']}; {m['lighttpd']}; {m['gxx']}; Python {m['python']}")
    add(f"- helper: {m['helper']}\n")
    add("Servers, load generator and tools share the machine's cores. Each cell is the median over the "
        "rounds with min–max in brackets. Ratios compare medians: the helper over the best reference "
        "server of the same row (throughput, higher is better) — see bench/README.md.\n")
    errors = [f"- {k}: {v}" for k, v in data.get("errors", {}).items()]
    if errors:
        add("## Sections that failed\n")
        L.extend(errors)
        add("")
    add("## Targets\n")
    add("| Target | Measured | Result |")
    add("|---|---|---|")
    for t in s["targets"]:
        add(f"| {t['name']} | {t['value']} | {t['verdict']} |")
    add("")
    if s["http"]:
        add("## HTTP: requests per second, latency and server CPU\n")
        add("`wrk` with keep-alive connections; latency from `wrk --latency`; CPU is user+system time of "
            "the server's processes (helper: one process; nginx: master and 2 workers; lighttpd: one "
            "process) per request. \"Answer\" is the check made once before measuring, plus any non-2xx/3xx "
            "answers counted by wrk.\n")
        add("| Test | Conns | Server | Requests/s | p50 | p99 | CPU/request | Answer | Ratio | Target |")
        add("|---|---:|---|---:|---:|---:|---:|---|---:|---|")
        for e in s["http"]:
            row = e["row"]
            for name in row_servers(row):
                v = e["servers"][name]
                answer = "**WRONG**: " + "; ".join(v["problems"]) if v["wrong"] else (
                    "; ".join(v["problems"]) or f"right ({row['want']})")
                if v["socket_errors"] and not v["wrong"]:
                    answer += f"; {v['socket_errors']} socket errors"
                ratio = tgt = ""
                if name == "helper":
                    ratio = ratio_text(e["ratio"], False)
                    if e["ratio"] is not None and e["best_ref"]:
                        ratio += f" vs {e['best_ref']}"
                    if v["wrong"]:
                        ratio += " ⚠ wrong answers"
                    tgt = (f"≥ {row['target']:.1f}×: {e['verdict']}" if row["target"] is not None else "")
                add(f"| {row['label']} | {row['conns']} | {name} | {spread(v['rps'])} | "
                    f"{spread(v['p50'], fmt_time)} | {spread(v['p99'], fmt_time)} | "
                    f"{spread(v['cpu_us'], lambda x: f'{x:.1f} µs')} | {answer} | {ratio} | {tgt} |")
        add("")
    if s["http"]:
        add("## Plain calls vs io_uring vs Asio\n")
        add("The same helper binary with PAGEBRIDGE_IO=ring (\"helper\", the default), PAGEBRIDGE_IO=plain "
            "(\"helper-plain\") and PAGEBRIDGE_IO=asio (\"helper-asio\", the portable driver), measured in the "
            "same rounds as the rows above. The ring earns its place where it is at least 10% ahead on some "
            "row at 256 connections.\n")
        add("| Test | Conns | ring req/s | plain req/s | asio req/s | ring ÷ plain | asio ÷ plain |")
        add("|---|---:|---:|---:|---:|---:|---:|")
        for e in s["http"]:
            row = e["row"]
            ring, plain = e["servers"]["helper"], e["servers"]["helper-plain"]
            asio = e["servers"]["helper-asio"]
            add(f"| {row['label']} | {row['conns']} | {spread(ring['rps'])} | {spread(plain['rps'])} | "
                f"{spread(asio['rps'])} | {ratio_text(e['ring_vs_plain'], ring['wrong'] or plain['wrong'])} | "
                f"{ratio_text(e['asio_vs_plain'], asio['wrong'] or plain['wrong'])} |")
        add("")
    if s["http"] and any("vs_before" in e for e in s["http"]):
        add("## Before and after\n")
        add("The helper (\"helper\", this build) and an earlier build given as BENCH_BEFORE "
            "(\"helper-before\"), both with their default driver, measured in the same rounds.\n")
        add("| Test | Conns | after req/s | before req/s | after ÷ before | after CPU/answer | before CPU/answer |")
        add("|---|---:|---:|---:|---:|---:|---:|")
        cpu = lambda x: f"{x:.1f} µs"
        for e in s["http"]:
            if "vs_before" not in e:
                continue
            row, h, b = e["row"], e["servers"]["helper"], e["servers"][BEFORE]
            add(f"| {row['label']} | {row['conns']} | {spread(h['rps'])} | {spread(b['rps'])} | "
                f"{ratio_text(e['vs_before'], h['wrong'] or b['wrong'])} | {spread(h['cpu_us'], cpu)} | "
                f"{spread(b['cpu_us'], cpu)} |")
        add("")
    if s["http"]:
        add("## Against the in-memory ceiling\n")
        add("`ceiling_server.cpp`: the files loaded into memory at start, one epoll loop per core, one receive "
            "and one gathered send per request, no file work; measured in the same rounds. It is what no real "
            "server can beat: the ratios show how much is left. Its answers are checked byte for byte like "
            "the others (it is never asked to follow a changed `state.json`).\n")
        add("| Test | Conns | helper req/s | ceiling req/s | helper ÷ ceiling | helper CPU/answer | "
            "ceiling CPU/answer | CPU helper ÷ ceiling |")
        add("|---|---:|---:|---:|---:|---:|---:|---:|")
        cpu = lambda x: f"{x:.1f} µs"
        for e in s["http"]:
            row, h, c = e["row"], e["servers"]["helper"], e["servers"][CEILING]
            add(f"| {row['label']} | {row['conns']} | {spread(h['rps'])} | {spread(c['rps'])} | "
                f"{ratio_text(e['vs_ceiling'], e['ceiling_wrong'])} | {spread(h['cpu_us'], cpu)} | "
                f"{spread(c['cpu_us'], cpu)} | {ratio_text(e['cpu_vs_ceiling'], e['ceiling_wrong'])} |")
        add("")
    if "actions" in s:
        a, raw = s["actions"], data["actions"]
        add("## Actions\n")
        add(f"POST \"/action?type=bench&x=1\" with wrk at {raw['conns']} connections, against the floor: one "
            "thread of a C++ loop doing the same file work (create a temporary file, write 150 bytes, "
            "close, rename to a new name) in a folder on the same filesystem, for the same time, in the "
            "same rounds. A background cleaner removes req-*.json every 100 ms during both, so the "
            "folder stays small; the cleaner runs alike for the helper and the floor.\n")
        add(f"\"with a body\" rows send a {len(SMALL_BODY)}-byte body with each POST, which the helper drops; "
            "\"plain\" rows run the helper with PAGEBRIDGE_IO=plain, \"asio\" rows with PAGEBRIDGE_IO=asio.\n")
        add("CPU columns: the helper's user+system time per action, and wrk's per request (the two share the "
            "machine's cores); for the floor, its own time per file.\n")
        add("The ceiling rows are the in-memory ceiling server doing exactly an action's file work per POST; "
            "\"÷ ceiling\" compares each helper row with the ceiling row with the same body. The floor runs "
            "alone with a core to itself while the servers share theirs with wrk: a figure, not a target.\n")
        add("| Who | Actions/s | ÷ ceiling | ÷ floor | server CPU/action | wrk CPU/request | Answer |")
        add("|---|---:|---:|---:|---:|---:|---|")
        problems = "**WRONG**: " + "; ".join(a["problems"]) if a["problems"] else "right (202, 0 B, file written)"
        labels = {"helper": "helper", "helper-body": "helper, with a body", "helper-plain": "helper, plain",
                  "helper-plain-body": "helper, plain, with a body", "helper-asio": "helper, asio",
                  "helper-asio-body": "helper, asio, with a body", "ceiling": "ceiling",
                  "ceiling-body": "ceiling, with a body"}
        for who, label in labels.items():
            runs = raw.get(who, [])
            vc = "" if who.startswith(CEILING) else ratio_text(a["vs_ceiling"].get(who), bool(a["problems"]))
            add(f"| {label} | {spread([x.get('rps') for x in runs])} | {vc} | "
                f"{ratio_text(a['ratios'].get(who), bool(a['problems']))} | "
                f"{spread([x.get('cpu_us') for x in runs], fmt_cpu)} | "
                f"{spread([x.get('client_cpu_us') for x in runs], fmt_cpu)} | {problems} |")
        add(f"| file-work floor | {spread([x.get('rps') for x in raw['floor']])} | | | "
            f"{spread([x.get('cpu_us') for x in raw['floor']], fmt_cpu)} | | |")
        add("")
    if "streams" in data:
        sm = data["streams"]
        add("## Live state streams\n")
        add(f"{sm['streams']} `GET /state` event streams open at once; `state.json` is replaced (new file, then "
            f"rename) {sm['changes']:,} times, each change awaited on every stream before the next. Delay from "
            "the rename to each stream's receipt of that state:\n")
        if sm.get("error"):
            add(f"**{sm['error']}**\n")
        else:
            add("| Delivered | Missing | p50 | p99 | max |")
            add("|---:|---:|---:|---:|---:|")
            add(f"| {sm['delivered']:,} | {sm['missing']:,} | {sm['p50_us'] / 1000:.2f} ms | "
                f"{sm['p99_us'] / 1000:.2f} ms | {sm['max_us'] / 1000:.2f} ms |\n")
    if "roundtrip" in data:
        rt = data["roundtrip"]
        add("## Round trips\n")
        add("An action POSTed to the helper (\"/action?type=toggle\"), taken by the sample plugin on the C++ kit, "
            "applied and published as a new state, and that state received by the client; one trip at a time, "
            "from just before the POST to the receipt. **push**: the plugin is woken by each request file as it "
            "lands and the client holds a `GET /state` event stream. **poll**: today's design, the plugin "
            f"lists its folder every {rt['plugin_poll_ms']} ms (`--poll-ms {rt['plugin_poll_ms']}`) and the "
            f"client asks `GET /state` every {rt['page_poll_ms']} ms on a timer of its own; each POST first "
            "waits a random part of that period, so it lands anywhere in the schedule. A trip not back within "
            "5 s is missing. Every state received is checked to be no older than the one before (on the "
            "stream: newer), and each pushed state to be the one `GET /state` then reads.\n")
        add("| Mode | Trips | Missing | p50 | p99 | max | Answers |")
        add("|---|---:|---:|---:|---:|---:|---|")
        for mode, r in rt["modes"].items():
            cell = lambda k: f"{r[k] / 1000:.2f} ms" if r.get(k, -1) >= 0 else "—"
            answers = ("**WRONG**: " + "; ".join(r["problems"]) if r["problems"] else
                       "right" if "p50_us" in r else "not measured")
            add(f"| {mode} | {r['trips']:,} | {r.get('missing', '—')} | {cell('p50_us')} | {cell('p99_us')} | "
                f"{cell('max_us')} | {answers} |")
        add("")
    if "startup" in s:
        st, raw = s["startup"], data["startup"]
        add("## Start-up\n")
        add(f"Time from just before fork to `helper-ready.json` (or the trivial program's ready file) "
            f"existing, seen by inotify; {raw['runs']} runs of each program after 3 warm-up runs, "
            f"interleaved. The trivial program binds a loopback listener and writes its ready file by "
            f"temporary name and rename.\n")
        add("| Program | Median (min–max) | Failed runs |")
        add("|---|---:|---:|")
        for name in ("helper", "trivial-static", "trivial-libstdc++"):
            xs = [x / 1e6 for x in raw["samples"].get(name, [])]
            fails = raw["failures"].get(name, [])
            add(f"| {name} | {spread(xs, fmt_time)} | {len(fails)}" + (f" ({fails[0]})" if fails else "") + " |")
        r1 = f"{st['ratio']:.2f}×" if st["ratio"] else "—"
        r2 = f"{st['ratio_static']:.2f}×" if st["ratio_static"] else "—"
        add(f"\nHelper ÷ trivial C++ program (libstdc++), the target's reference: {r1}. "
            f"Helper ÷ the static C-like build of the same program, the floor beneath it: {r2}.\n")
    fp = data.get("footprint")
    if fp:
        add("## Footprint\n")
        rss = fp.get("rss_idle_kb")
        add(f"- Idle, 1 s after start: {rss} kB resident (VmRSS), {fp.get('threads_idle')} threads." if rss
            else "- Idle resident memory: not measured.")
        if fp.get("idle_cpu_ms_per_s") is not None:
            add(f"- Idle CPU over {fp['idle_seconds']} s with the heartbeat written every 500 ms: "
                f"{fp['idle_cpu_ms_per_s']:.3f} ms per second, the larger of "
                f"{fp['idle_cpu_sched_ms_per_s']:.3f} ms/s from the live threads' schedstat and "
                f"{fp['idle_cpu_ticks_ms_per_s']:.2f} ms/s from utime+stime ({1000 // CLK_TCK} ms ticks).")
        if fp.get("error"):
            add(f"- **{fp['error']}**")
        if fp.get("conns"):
            add("\n| Idle connections | Opened | Answered (200) | Held to the end | RSS before → with | "
                "Per connection | Threads | GET /state while held |")
            add("|---:|---:|---:|---:|---:|---:|---:|---|")
            for c in fp["conns"]:
                per = f"{c['kb_per_conn']:.1f} KB" if c.get("kb_per_conn") is not None else "—"
                state = "right" if not c.get("state_check") else (
                    ("**WRONG**: " if c.get("state_answered") else "**no answer**: ") + "; ".join(c["state_check"]))
                add(f"| {c['n']:,} | {c.get('opened', '—')} | {c.get('answered', '—')} ({c.get('ok', '—')}) | "
                    f"{c.get('held', '—')} | {c.get('rss_before_kb')} → {c.get('rss_with_kb')} kB | {per} | "
                    f"{c.get('threads_with')} | {state} |")
        add("")
    add("Chart of the ratios: [results.svg](results.svg). Raw samples: results.json.")
    with open(path, "w") as f:
        f.write("\n".join(L) + "\n")


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def write_svg(path, data):
    bars = data["summary"]["chart"]
    bar_h, gap, left, width, top = 18, 8, 300, 460, 66
    scale_max = max([2.0] + [min(b[1] * 1.1, 6.0) for b in bars if b[1]])
    height = top + len(bars) * (bar_h + gap) + 50
    total_w = left + width + 190
    x = lambda v: left + width * v / scale_max
    quick = " — QUICK validation run: figures not meaningful" if data["settings"]["quick"] else ""
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{total_w}" height="{height}" '
           f'viewBox="0 0 {total_w} {height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{total_w}" height="{height}" fill="white"/>',
           f'<text x="20" y="20" font-size="14" font-weight="bold">pagebridge helper: ratio to the best '
           f'reference in the same run (higher is better)</text>',
           f'<text x="20" y="36" fill="#555">{esc(data["date"])}{quick}</text>',
           '<text x="20" y="52" fill="#555">black tick = target; green met, red missed, grey no target, '
           "hatched = the helper's answers were wrong</text>",
           '<defs><pattern id="hatch" width="6" height="6" patternUnits="userSpaceOnUse" '
           'patternTransform="rotate(45)"><rect width="6" height="6" fill="#f4c7c3"/>'
           '<line x1="0" y1="0" x2="0" y2="6" stroke="#c0392b" stroke-width="2"/></pattern></defs>']
    t = 0.0
    axis_y = top + len(bars) * (bar_h + gap)
    while t <= scale_max + 1e-9:
        one = abs(t - 1) < 1e-9
        style = 'stroke="#333" stroke-dasharray="4,3"' if one else 'stroke="#ddd"'
        out.append(f'<line x1="{x(t):.1f}" y1="{top - 4}" x2="{x(t):.1f}" y2="{axis_y}" {style}/>')
        out.append(f'<text x="{x(t):.1f}" y="{axis_y + 14}" text-anchor="middle" fill="#555">{t:g}×</text>')
        t += 0.5
    for i, (label, ratio, target, wrong) in enumerate(bars):
        y = top + i * (bar_h + gap)
        out.append(f'<text x="{left - 8}" y="{y + bar_h - 5}" text-anchor="end">{esc(label)}</text>')
        if ratio is None:
            out.append(f'<text x="{left + 4}" y="{y + bar_h - 5}" fill="#c0392b">not measured</text>')
        else:
            fill = "url(#hatch)" if wrong else ("#999" if target is None else
                                                ("#27ae60" if ratio >= target else "#c0392b"))
            w = max(1.0, x(min(ratio, scale_max)) - left)
            out.append(f'<rect x="{left}" y="{y}" width="{w:.1f}" height="{bar_h}" fill="{fill}"/>')
            note = ("▶ " if ratio > scale_max else "") + ratio_text(ratio, False) + (" wrong answers" if wrong else "")
            out.append(f'<text x="{left + w + 6:.1f}" y="{y + bar_h - 5}">{esc(note)}</text>')
        if target is not None:
            out.append(f'<line x1="{x(target):.1f}" y1="{y - 2}" x2="{x(target):.1f}" y2="{y + bar_h + 2}" '
                       f'stroke="black" stroke-width="2"/>')
    out.append(f'<text x="{left}" y="{height - 12}" fill="#555">start-up is plotted as trivial program ÷ '
               f'helper; actions as helper ÷ file-work floor</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


# ---------------------------------------------------------------- main


def estimate_minutes(cfg):
    seconds = 0.0
    if "http" in cfg.sections:
        seconds += 13 * 3 * cfg.rounds * (cfg.duration + 0.4) + 5
    if "actions" in cfg.sections:
        seconds += 2 * cfg.rounds * (cfg.duration + 0.3) + 2
    if "startup" in cfg.sections:
        seconds += 3 * (cfg.startup_runs + 3) * 0.03
    if "footprint" in cfg.sections:
        seconds += cfg.idle_seconds + 25
    if "streams" in cfg.sections:
        seconds += cfg.stream_changes * 0.01 + 2
    if "roundtrip" in cfg.sections:
        # A polled trip waits half a page period on average before its POST, then about as long again.
        seconds += cfg.round_trips["push"] * 0.002 + cfg.round_trips["poll"] * PAGE_POLL_MS / 1000 * 1.1 + 6
    return seconds / 60


def main():
    ap = argparse.ArgumentParser()
    for name in ("helper", "plugin", "tools", "work", "pidfile", "out", "repo"):
        ap.add_argument(f"--{name}", required=True)
    args = ap.parse_args()
    cfg = Settings()

    def ended(signum, _frame):
        raise SystemExit(128 + signum)

    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, ended)

    procs = Processes(args.pidfile)
    started = time.monotonic()
    data = {"date": time.strftime("%Y-%m-%d %H:%M %Z"),
            "settings": {k: v for k, v in vars(cfg).items()},
            "machine": machine_info(args.repo, args.helper, args.work), "errors": {}}
    log(f"expected to take about {estimate_minutes(cfg):.0f} min")
    fx = Fixture(args.work)
    beat = heartbeat_writer(fx.ipc)
    beat.start()
    sections = {
        "startup": lambda: startup_section(cfg, args.helper, args.tools, args.work, data),
        "footprint": lambda: footprint_section(cfg, fx, procs, args.helper, args.tools, args.work, data),
        "http": lambda: http_section(cfg, fx, procs, args.helper, args.tools, args.work, data),
        "actions": lambda: actions_section(cfg, fx, procs, args.helper, args.tools, args.work, data),
        "streams": lambda: streams_section(cfg, fx, procs, args.helper, args.tools, args.work, data),
        "roundtrip": lambda: roundtrip_section(cfg, procs, args.helper, args.plugin, args.tools, args.work, data),
    }
    try:
        for name in cfg.sections:
            if name not in sections:
                raise SystemExit(f"bench: unknown section {name!r} (have {', '.join(sections)})")
            log(f"section {name}")
            try:
                sections[name]()
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                data["errors"][name] = str(e).strip()
                log(f"section {name} failed: {e}")
    finally:
        beat.stop()
        procs.stop_all()
    data["elapsed_s"] = time.monotonic() - started
    summarize(data)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(data, f, indent=1, default=str)
    write_markdown(os.path.join(args.out, "results.md"), data, cfg)
    write_svg(os.path.join(args.out, "results.svg"), data)
    log(f"done in {data['elapsed_s'] / 60:.1f} min: {args.out}/results.md, results.svg")
    for t in data["summary"]["targets"]:
        log(f"  {t['verdict'] or '-':28} {t['name']}: {t['value']}")


if __name__ == "__main__":
    main()
