"""What the plugin writes into the shared folder: state.json, renders and the
heartbeat, each atomically, in the forms the helper and the page expect, and
what happens when the disk refuses a write."""

import json
import os
import stat
import subprocess
import sys
import threading
import time
import unittest

from .support import KIT_DIR, ScratchCase, get, helper_binary
from pagebridge_plugin import render_name


def tmp_files(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))


class StateTest(ScratchCase):
    def test_state_forms_reach_the_page_unchanged(self):
        bridge = self.start_bridge()
        cases = [
            ("dict, compact", {"version": 2, "phase": "ready", "name": "gain", "values": [1, 2.5]},
             b'{"version":2,"phase":"ready","name":"gain","values":[1,2.5]}'),
            ("list", [1, "two", None, True], b'[1,"two",null,true]'),
            ("non-ASCII as UTF-8", {"label": "Gr\u00fc\u00dfe \u2713"},
             '{"label":"Gr\u00fc\u00dfe \u2713"}'.encode("utf-8")),
            ("bytes as they are", b'{ "version" : 3,\n  "phase": "x" }\n', b'{ "version" : 3,\n  "phase": "x" }\n'),
            ("str as JSON text", '{"version":4}', b'{"version":4}'),
            ("empty bytes", b"", b""),
        ]
        for name, value, expected in cases:
            with self.subTest(name):
                bridge.publish_state(value)
                with open(os.path.join(self.ipc, "state.json"), "rb") as f:
                    self.assertEqual(f.read(), expected)
                self.assertEqual(get(bridge.url + "state"), expected)
        self.assertEqual(tmp_files(self.ipc), [])

    def test_refused_state_leaves_the_published_one(self):
        bridge = self.start_bridge()
        bridge.publish_state({"version": 1})
        for name, value, error in [("NaN", {"v": float("nan")}, ValueError),
                                   ("infinity", [float("inf")], ValueError),
                                   ("an integer", 5, TypeError),
                                   ("None", None, TypeError),
                                   ("unencodable", {"v": object()}, TypeError)]:
            with self.subTest(name):
                with self.assertRaises(error):
                    bridge.publish_state(value)
                self.assertEqual(get(bridge.url + "state"), b'{"version":1}')
        self.assertEqual(tmp_files(self.ipc), [])


class RenderTest(ScratchCase):
    def test_name_is_derived_from_the_content(self):
        # SHA-256 of "abc" (FIPS 180-2, appendix B.1), first 128 bits.
        self.assertEqual(render_name(b"abc", ".svg"), "ba7816bf8f01cfea414140de5dae2223.svg")
        self.assertEqual(render_name("abc", ".PNG"), "ba7816bf8f01cfea414140de5dae2223.PNG")
        self.assertEqual(render_name(b"", ".x"), "e3b0c44298fc1c149afbf4c8996fb924.x")

    def test_bad_extensions_are_refused(self):
        for ext in ["", "svg", ".", ".tmp", ".TMP", ".Tmp", ".s/g", ".sv g", "./..", ".abcdefghijk", ".sv\u00e9", None]:
            with self.subTest(ext=ext):
                with self.assertRaises(ValueError):
                    render_name(b"x", ext)
        self.assertEqual(render_name(b"x", ".abcdefghij")[-11:], ".abcdefghij")

    def test_renders_are_written_once_and_served(self):
        bridge = self.start_bridge()
        svg = '<svg xmlns="http://www.w3.org/2000/svg"><text>1</text></svg>'
        name = bridge.write_render(svg, ".svg")
        self.assertEqual(name, render_name(svg.encode(), ".svg"))
        path = os.path.join(bridge.renders_dir, name)
        self.assertEqual(get(bridge.url + "renders/" + name), svg.encode())
        before = os.stat(path)
        self.assertEqual(bridge.write_render(svg.encode(), ".svg"), name)
        after = os.stat(path)
        self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns),
                         "the same render is not written again")
        self.assertEqual(tmp_files(bridge.renders_dir), [])

    def test_a_name_never_changes_content(self):
        bridge = self.start_bridge()
        data = b"the real picture"
        name = render_name(data, ".png")
        path = os.path.join(bridge.renders_dir, name)
        for squatter in (b"other bytes", b"the real picture and more", b"the real"):
            with self.subTest(squatter=squatter):
                with open(path, "wb") as f:
                    f.write(squatter)
                with self.assertRaises(FileExistsError):
                    bridge.write_render(data, ".png")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), squatter)
        os.remove(path)
        os.mkdir(path)
        with self.assertRaises(OSError):
            bridge.write_render(data, ".png")


class HeartbeatTest(ScratchCase):
    def read_beat(self):
        with open(os.path.join(self.ipc, "heartbeat.json"), "rb") as f:
            text = f.read()
        self.assertRegex(text, rb'^\{"ts_ms":[0-9]+\}$')
        return json.loads(text)["ts_ms"]

    def test_heartbeat_is_current_and_advances_until_stopped(self):
        before = time.time_ns() // 1_000_000
        bridge = self.start_bridge(heartbeat_period=0.1)
        first = self.read_beat()
        self.assertGreaterEqual(first, before)
        self.assertLessEqual(first, time.time_ns() // 1_000_000, "never in the future")
        self.wait_until(lambda: self.read_beat() > first, timeout=10, what="a newer heartbeat")
        bridge.stop_heartbeat()
        last = self.read_beat()
        time.sleep(0.5)
        self.assertEqual(self.read_beat(), last, "no beat after stop_heartbeat")
        self.assertEqual(tmp_files(self.ipc), [])


def plant_link_to_victim(path, scratch):
    os.symlink(os.path.join(scratch, "victim"), path)


def plant_dangling_link(path, scratch):
    os.symlink(os.path.join(scratch, "nowhere"), path)


def plant_fifo(path, scratch):
    os.mkfifo(path)


def release_fifo(path):
    """Lets a writer that opened the FIFO at ``path`` go on, so that a kit
    that fails fails its test instead of hanging it."""
    try:
        if stat.S_ISFIFO(os.lstat(path).st_mode):
            os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
    except OSError:
        pass


def plant_file(path, scratch):
    with open(path, "xb") as f:
        f.write(b"left over")


PLANTS = [("link to a victim", plant_link_to_victim), ("dangling link", plant_dangling_link),
          ("FIFO", plant_fifo), ("left-over file", plant_file)]


class PlantedTemporaryTest(ScratchCase):
    """What another user of the folder plants at a temporary name is removed,
    never written through: the victim keeps its bytes, no FIFO blocks the
    writer, and the real file is written."""

    def call_briefly(self, what, call):
        """Runs ``call`` on a thread, failing (not hanging) when it blocks."""
        outcome = []
        worker = threading.Thread(target=lambda: outcome.append(call()), daemon=True)
        worker.start()
        worker.join(10)
        self.assertFalse(worker.is_alive(), "{} blocked".format(what))
        self.assertEqual(len(outcome), 1, "{} failed".format(what))
        return outcome[0]

    def test_planted_temporary_names(self):
        victim = os.path.join(self.scratch, "victim")
        with open(victim, "wb") as f:
            f.write(b"precious")
        bridge = self.start_bridge(heartbeat_period=0.05)
        beat_path = os.path.join(self.ipc, "heartbeat.json")
        state_path = os.path.join(self.ipc, "state.json")

        def beat_ms():
            with open(beat_path, "rb") as f:
                return json.loads(f.read())["ts_ms"]

        def heartbeat(version):
            planted_at = time.time_ns() // 1_000_000
            self.wait_until(lambda: beat_ms() > planted_at, timeout=10, what="a heartbeat written after the plant")
            return beat_path, None

        published = []

        def state(version):
            self.call_briefly("publish_state", lambda: bridge.publish_state({"version": version}))
            published.append(b'{"version":%d}' % version)
            return state_path, published[-1]

        def render(version):
            data = b"<svg>%d</svg>" % version
            name = self.call_briefly("write_render", lambda: bridge.write_render(data, ".svg"))
            return os.path.join(bridge.renders_dir, name), data

        writers = [
            ("heartbeat.json.tmp", lambda version: beat_path + ".tmp", heartbeat),
            ("state.json.tmp", lambda version: state_path + ".tmp", state),
            ("a render's temporary name",
             lambda version: os.path.join(bridge.renders_dir, render_name(b"<svg>%d</svg>" % version, ".svg")) + ".tmp",
             render),
        ]
        version = 0
        for place, tmp_path, write in writers:
            for kind, plant in PLANTS:
                version += 1
                with self.subTest(place=place, plant=kind):
                    path = tmp_path(version)
                    # The heartbeat thread may be writing under the name this very moment.
                    self.wait_until(lambda: self.try_plant(plant, path), timeout=10, what="planted")
                    if plant is plant_fifo:
                        self.addCleanup(release_fifo, path)
                    written, expected = write(version)
                    with open(victim, "rb") as f:
                        self.assertEqual(f.read(), b"precious")
                    self.assertFalse(os.path.lexists(os.path.join(self.scratch, "nowhere")))
                    self.assertFalse(os.path.islink(written))
                    if expected is not None:
                        with open(written, "rb") as f:
                            self.assertEqual(f.read(), expected)
                    if written != beat_path:
                        self.assertFalse(os.path.lexists(path), "the planted name is gone")
        self.assertEqual(get(bridge.url + "state"), published[-1])
        self.assertIsNone(bridge.check_helper())

    def try_plant(self, plant, path):
        try:
            plant(path, self.scratch)
        except FileExistsError:
            return False
        return True

    def test_folder_at_a_temporary_name_fails_the_write_and_keeps_the_file(self):
        bridge = self.start_bridge()
        bridge.publish_state({"version": 1})
        os.mkdir(os.path.join(self.ipc, "state.json.tmp"))
        with self.assertRaises(FileExistsError):
            bridge.publish_state({"version": 2})
        self.assertEqual(get(bridge.url + "state"), b'{"version":1}')
        os.rmdir(os.path.join(self.ipc, "state.json.tmp"))
        bridge.publish_state({"version": 3})
        self.assertEqual(get(bridge.url + "state"), b'{"version":3}')


# Run in a process of its own: a file size limit stands in for a full disk,
# and writes past it fail with EFBIG (Python ignores SIGXFSZ).
FULL_DISK_SCRIPT = r"""
import errno, json, os, resource, sys, threading, time
sys.path.insert(0, sys.argv[1])
from pagebridge_plugin import Bridge
helper, ipc, web, log_path = sys.argv[2:6]
beat_errors = []
beat_failed = threading.Event()
def on_beat_error(e):
    beat_errors.append(e.errno)
    beat_failed.set()
out = {}
with open(log_path, "ab") as log, Bridge.start(helper, ipc, web, log_file=log, heartbeat_period=0.05,
                                               on_heartbeat_error=on_beat_error) as bridge:
    bridge.publish_state({"version": 1})
    name = bridge.write_render(b"small", ".bin")
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, hard))
    def attempt(key, call):
        try:
            call()
            out[key] = "written"
        except OSError as e:
            out[key] = errno.errorcode.get(e.errno, e.errno)
    attempt("big state", lambda: bridge.publish_state({"version": 2, "pad": "x" * 10000}))
    attempt("big render", lambda: bridge.write_render(b"y" * 10000, ".bin"))
    attempt("small state", lambda: bridge.publish_state({"version": 3}))
    out["state"] = open(os.path.join(ipc, "state.json")).read()
    out["renders"] = sorted(os.listdir(bridge.renders_dir))
    out["small render"] = name
    # Too small even for a heartbeat: every beat fails, reported once.
    resource.setrlimit(resource.RLIMIT_FSIZE, (8, hard))
    out["beat failed"] = beat_failed.wait(10)
    time.sleep(0.5)
    resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
    out["beat errors"] = [errno.errorcode.get(e, e) for e in beat_errors]
    t0 = time.time_ns() // 1_000_000
    time.sleep(0.5)
    out["beat resumed"] = json.load(open(os.path.join(ipc, "heartbeat.json")))["ts_ms"] >= t0
    out["tmp"] = sorted(n for d in (ipc, bridge.renders_dir) for n in os.listdir(d) if n.endswith(".tmp"))
    out["helper"] = bridge.check_helper()
print(json.dumps(out))
"""


class FullDiskTest(ScratchCase):
    def test_refused_writes_leave_the_previous_files_and_no_temporary_ones(self):
        run = subprocess.run([sys.executable, "-c", FULL_DISK_SCRIPT, KIT_DIR, helper_binary(), self.ipc, self.web,
                              self.helper_log.name], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        out = json.loads(run.stdout)
        self.assertEqual(out["big state"], "EFBIG")
        self.assertEqual(out["big render"], "EFBIG")
        self.assertEqual(out["small state"], "written")
        self.assertEqual(out["state"], '{"version":3}')
        self.assertEqual(out["renders"], [out["small render"]])
        self.assertTrue(out["beat failed"])
        self.assertEqual(out["beat errors"], ["EFBIG"], "one report for one run of failures")
        self.assertTrue(out["beat resumed"])
        self.assertEqual(out["tmp"], [])
        self.assertIsNone(out["helper"])


if __name__ == "__main__":
    unittest.main()


class WindowsReplaceTest(unittest.TestCase):
    """On Windows a replace that a reader's open handle refuses is tried again
    for REPLACE_RETRY seconds; elsewhere it is tried once. Windows' refusal
    is stood in for by os.replace raising PermissionError."""

    def setUp(self):
        import tempfile
        import pagebridge_plugin as kit
        self.kit = kit
        holder = tempfile.TemporaryDirectory()
        self.addCleanup(holder.cleanup)
        self.dir = holder.name
        self.real_replace = os.replace

    def refusing(self, times):
        calls = []

        def replace(src, dst):
            calls.append(time.monotonic())
            if times is None or len(calls) <= times:
                raise PermissionError(13, "Access is denied", dst)
            self.real_replace(src, dst)
        return replace, calls

    def run_write(self, windows, times):
        from unittest import mock
        path = os.path.join(self.dir, "state.json")
        with open(path, "wb") as f:
            f.write(b"old")
        replace, calls = self.refusing(times)
        with mock.patch.object(self.kit, "_WINDOWS", windows), mock.patch.object(self.kit.os, "replace", replace):
            try:
                self.kit._write_atomically(path, b"new")
                error = None
            except PermissionError as e:
                error = e
        with open(path, "rb") as f:
            return f.read(), calls, error, tmp_files(self.dir)

    def test_retries_only_on_windows_and_only_for_a_while(self):
        cases = [
            # (name, windows, refusals, content, error raised, calls at least)
            ("windows, refused twice", True, 2, b"new", False, 3),
            ("windows, refused throughout", True, None, b"old", True, 2),
            ("elsewhere, refused once", False, 1, b"old", True, 1),
        ]
        for name, windows, times, want, raises, at_least in cases:
            with self.subTest(name):
                content, calls, error, left = self.run_write(windows, times)
                self.assertEqual(content, want)
                self.assertEqual(error is not None, raises)
                self.assertGreaterEqual(len(calls), at_least)
                self.assertEqual(left, [])  # the temporary file goes with a failure
                if raises and windows:
                    self.assertGreaterEqual(calls[-1] - calls[0], self.kit.REPLACE_RETRY * 0.9)
                if not windows:
                    self.assertEqual(len(calls), 1)
