"""Starting and ending the helper through the kit: the ready file, the shared
folder, the helper's session, and every way the helper can fail to start or
go away later, each leaving no process behind."""

import gc
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

from .support import KIT_DIR, ScratchCase, get, helper_binary, post_action
from pagebridge_plugin import HELPER_LINES_KEPT, MAX_HELPER_LINE_BYTES, Bridge, BridgeError, default_ipc_dir
import pagebridge_plugin


def kit_threads():
    """The kit's threads: the heartbeat and the reader of the helper's standard error."""
    return sorted(t.name for t in threading.enumerate() if t.name.startswith("pagebridge-"))


def wait_for_no_kit_threads(timeout=5.0):
    """The kit's threads once every one of them has ended (at most ``timeout`` s)."""
    deadline = time.monotonic() + timeout
    while kit_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    return kit_threads()


class StartTest(ScratchCase):
    def test_start_serves_the_page_and_names_the_helper(self):
        bridge = self.start_bridge()
        self.assertEqual(bridge.url, "http://127.0.0.1:{}/".format(bridge.port))
        self.assertIn(b"kit test page", get(bridge.url))
        with open(os.path.join(self.ipc, "helper-ready.json")) as f:
            ready = json.load(f)
        self.assertEqual(ready, {"pid": bridge.helper_pid, "port": bridge.port})
        self.assertIsNone(bridge.check_helper())

    def test_shared_folder_is_made_private_and_an_existing_one_is_used_as_given(self):
        nested = os.path.join(self.scratch, "a", "b", "ipc")
        bridge = self.start_bridge(ipc_dir=nested)
        for made in (os.path.join(self.scratch, "a"), os.path.join(self.scratch, "a", "b"), nested):
            self.assertEqual(stat.S_IMODE(os.stat(made).st_mode), 0o700, made)
        self.assertTrue(os.path.isdir(os.path.join(nested, "renders")))
        bridge.stop()

        shared = os.path.join(self.scratch, "given")
        os.mkdir(shared)
        os.chmod(shared, 0o750)
        bridge = self.start_bridge(ipc_dir=shared)
        self.assertEqual(stat.S_IMODE(os.stat(shared).st_mode), 0o750)
        bridge.stop()
        self.assertTrue(os.path.isdir(shared), "a caller's folder is never removed")

    def test_default_folder_lies_under_xdg_runtime_dir_and_goes_with_the_bridge(self):
        runtime = os.path.join(self.scratch, "run")
        os.mkdir(runtime, 0o700)
        old = os.environ.get("XDG_RUNTIME_DIR")
        os.environ["XDG_RUNTIME_DIR"] = runtime
        try:
            made = default_ipc_dir()
            self.assertEqual(os.path.dirname(made), runtime)
            self.assertEqual(stat.S_IMODE(os.stat(made).st_mode), 0o700)
            self.assertNotEqual(made, default_ipc_dir(), "each call makes a new folder")

            bridge = Bridge.start(helper_binary(), None, self.web, log_file=self.helper_log)
            self.addCleanup(bridge.stop)
            self.assertEqual(os.path.dirname(bridge.ipc_dir), runtime)
            self.assertTrue(os.path.isfile(os.path.join(bridge.ipc_dir, "helper-ready.json")))
            bridge.stop()
            self.assertFalse(os.path.exists(bridge.ipc_dir))
        finally:
            if old is None:
                del os.environ["XDG_RUNTIME_DIR"]
            else:
                os.environ["XDG_RUNTIME_DIR"] = old

    def test_earlier_run_leftovers_neither_confuse_nor_reach_the_plugin(self):
        os.makedirs(self.ipc)
        # An earlier helper's ready file names another pid and port.
        with open(os.path.join(self.ipc, "helper-ready.json"), "w") as f:
            f.write('{"pid":1,"port":1}')
        stale = ["req-1700000000000000000-000001.json", "req-1700000000000000001-000002.json"]
        for name in stale:
            with open(os.path.join(self.ipc, name), "w") as f:
                f.write('{"action":"old","id":"%s"}' % name[4:-5])
        with open(os.path.join(self.ipc, "unrelated.txt"), "w") as f:
            f.write("kept")

        bridge = self.start_bridge()
        self.assertNotEqual(bridge.port, 1)
        self.assertIn(b"kit test page", get(bridge.url))
        for name in stale:
            self.assertFalse(os.path.exists(os.path.join(self.ipc, name)), name)
        self.assertTrue(os.path.exists(os.path.join(self.ipc, "unrelated.txt")))
        self.assertEqual(post_action(bridge.url, "type=new"), 202)
        taken = bridge.wait_for_requests(10)
        self.assertEqual([(r.action, r.seq) for r in taken], [("new", 1)])

    def test_given_port_is_used(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            free = s.getsockname()[1]
        bridge = self.start_bridge(port=free)
        self.assertEqual(bridge.port, free)
        self.assertIn(b"kit test page", get(bridge.url))

    def test_helper_runs_in_a_session_of_its_own(self):
        bridge = self.start_bridge()
        # A terminal's Ctrl-C goes to the plugin's process group only.
        self.assertEqual(os.getsid(bridge.helper_pid), bridge.helper_pid)
        self.assertNotEqual(os.getpgid(bridge.helper_pid), os.getpgid(0))

    def test_context_manager_ends_helper_and_heartbeat(self):
        with self.start_bridge() as bridge:
            pid = bridge.helper_pid
            self.assertEqual(kit_threads(), ["pagebridge-heartbeat", "pagebridge-helper-log"])
        self.assert_process_gone(pid)
        self.assertEqual(kit_threads(), [])
        self.assertEqual(bridge.check_helper(), "helper killed by signal 15 (Terminated)")
        bridge.stop()  # again: nothing happens

    def test_dropped_bridge_still_ends_its_helper(self):
        bridge = Bridge.start(helper_binary(), self.ipc, self.web, log_file=self.helper_log)
        pid = bridge.helper_pid
        del bridge
        gc.collect()
        self.assert_process_gone(pid)
        self.assertEqual(wait_for_no_kit_threads(), [])

    def test_bad_port_is_refused_before_anything_starts(self):
        for port in (-1, 65536, True, "80"):
            with self.subTest(port=port):
                with self.assertRaises(ValueError):
                    Bridge.start(helper_binary(), self.ipc, self.web, port=port)
        self.assertFalse(os.path.exists(self.ipc))


class StartFailureTest(ScratchCase):
    """A helper that is missing, dies or never becomes ready: start raises a
    BridgeError saying why, and no process or thread is left."""

    def assert_start_fails(self, helper, message, **kwargs):
        kwargs.setdefault("log_file", self.helper_log)
        started = time.monotonic()
        with self.assertRaises(BridgeError) as caught:
            Bridge.start(helper, self.ipc, self.web, **kwargs)
        self.assertRegex(str(caught.exception), message)
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(wait_for_no_kit_threads(), [])
        return caught.exception

    def test_missing_helper(self):
        missing = os.path.join(self.scratch, "no-such-helper")
        self.assert_start_fails(missing, "^exec {}: No such file or directory$".format(missing))

    def test_helper_that_cannot_be_executed(self):
        path = os.path.join(self.scratch, "not-executable")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(path, 0o600)
        self.assert_start_fails(path, "^exec {}: Permission denied$".format(path))

    def test_helper_that_exits_before_it_is_ready(self):
        self.assert_start_fails(self.fake_helper("exit 3"),
                                "^helper exited with status 3 before it was ready$")

    def test_real_helper_whose_port_is_taken(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            port = s.getsockname()[1]
            failure = (r"[0-9T:.-]+Z listen failed: listen tcp 127\.0\.0\.1:{}: bind: address already in use"
                       .format(port))
            said = "^helper exited with status 1 before it was ready; helper said: {}$".format(failure)
            self.assert_start_fails(helper_binary(), said, port=port)
        self.assertRegex(self.helper_log_bytes().decode(), "(?m)^{}$".format(failure), "passed on to the log as well")

    def test_helper_that_never_becomes_ready(self):
        pid_file = os.path.join(self.scratch, "pid")
        helper = self.fake_helper('echo $$ > "{}"\nexec sleep 60'.format(pid_file))
        self.assert_start_fails(helper, "^no ready file from the helper after 0.5 s$", ready_timeout=0.5)
        with open(pid_file) as f:
            self.assert_process_gone(int(f.read()))

    def test_helper_whose_ready_file_names_another_process(self):
        pid_file = os.path.join(self.scratch, "pid")
        ipc = self.ipc
        helper = self.fake_helper(
            'echo $$ > "{}"\nprintf \'{{"pid":1,"port":4242}}\' > "{}/helper-ready.json"\nexec sleep 60'.format(
                pid_file, ipc))
        self.assert_start_fails(helper, "^no ready file from the helper after 0.5 s$", ready_timeout=0.5)
        with open(pid_file) as f:
            self.assert_process_gone(int(f.read()))

    def test_helper_that_ignores_sigterm_is_killed(self):
        pid_file = os.path.join(self.scratch, "pid")
        helper = self.fake_helper("trap '' TERM\necho $$ > \"{}\"\nwhile :; do sleep 1; done".format(pid_file))
        self.assert_start_fails(helper, "after 0.5 s$", ready_timeout=0.5)
        with open(pid_file) as f:
            self.assert_process_gone(int(f.read()))

    def test_shared_folder_that_cannot_be_made(self):
        blocker = os.path.join(self.scratch, "file")
        with open(blocker, "w"):
            pass
        with self.assertRaises(OSError):
            Bridge.start(helper_binary(), os.path.join(blocker, "ipc"), self.web)
        self.assertEqual(kit_threads(), [])


class HelperArgumentsTest(ScratchCase):
    def test_version_is_passed_only_when_given(self):
        args_file = os.path.join(self.scratch, "args")
        helper = self.fake_helper('printf \'%s\\n\' "$@" > "{}"\nexit 3'.format(args_file))
        base = ["-port", "0", "-ipc", self.ipc, "-web", self.web]
        for version, expected in [("", base), ("my-plugin 2.1", base + ["-version", "my-plugin 2.1"]),
                                  ("-x", base + ["-version", "-x"])]:
            with self.subTest(version=version):
                with self.assertRaises(BridgeError):
                    Bridge.start(helper, self.ipc, self.web, version=version, log_file=self.helper_log)
                with open(args_file) as f:
                    self.assertEqual(f.read().splitlines(), expected)


# Run in a process of its own: the helper's lines reach the plugin's standard error.
DEFAULT_SINK_SCRIPT = r"""
import sys
sys.path.insert(0, sys.argv[1])
from pagebridge_plugin import Bridge, BridgeError
try:
    Bridge.start(sys.argv[2], sys.argv[3], sys.argv[4])
except BridgeError as e:
    print(e)
"""


class HelperLogTest(ScratchCase):
    """The helper's standard error: passed on line by line as it comes, and
    its last lines quoted when it ends."""

    def test_last_lines_are_quoted(self):
        long_line = "x" * (MAX_HELPER_LINE_BYTES + 904)
        cases = [
            ("more lines than are kept",
             'i=1; while [ $i -le 25 ]; do echo "line $i" >&2; i=$((i+1)); done',
             ["line {}".format(i) for i in range(26 - HELPER_LINES_KEPT, 26)]),
            ("no line end at the end", "printf 'first\\nlast without end' >&2", ["first", "last without end"]),
            ("CRLF and bytes that are not UTF-8", "printf 'a\\r\\nb\\377c\\n' >&2", ["a", "b\ufffdc"]),
            ("a line longer than the helper writes", "printf '%s\\nend\\n' {} >&2".format(long_line),
             ["x" * MAX_HELPER_LINE_BYTES, "x" * 904, "end"]),
            ("standard output is not quoted", "echo on stdout; echo on stderr >&2", ["on stderr"]),
            ("nothing said", "true", []),
        ]
        for name, script, said in cases:
            with self.subTest(name):
                helper = self.fake_helper(script + "\nexit 3")
                with self.assertRaises(BridgeError) as caught:
                    Bridge.start(helper, self.ipc, self.web, log_file=self.helper_log)
                expected = "helper exited with status 3 before it was ready"
                if said:
                    expected += "; helper said: " + " | ".join(said)
                self.assertEqual(str(caught.exception), expected)
                self.assertEqual(wait_for_no_kit_threads(), [])

    def test_lines_are_passed_on_while_the_helper_runs(self):
        # The helper goes on only once the test has read its first line from the log.
        go = os.path.join(self.scratch, "go")
        helper = self.fake_helper('echo first >&2\nwhile [ ! -e "{}" ]; do sleep 0.02; done\n'
                                  'echo second >&2\nexit 4'.format(go))
        read_fd, write_fd = os.pipe()
        self.addCleanup(os.close, read_fd)
        seen = []

        def read_log():
            with os.fdopen(os.dup(read_fd), "rb") as log:
                for line in log:
                    seen.append(line)
                    if line == b"first\n":
                        open(go, "w").close()

        reader = threading.Thread(target=read_log, daemon=True)
        reader.start()
        try:
            with self.assertRaises(BridgeError) as caught:
                Bridge.start(helper, self.ipc, self.web, log_file=write_fd, ready_timeout=20)
        finally:
            os.close(write_fd)
        reader.join(10)
        self.assertEqual(str(caught.exception), "helper exited with status 4 before it was ready; "
                                                "helper said: first | second")
        self.assertEqual(seen, [b"first\n", b"second\n"])

    def test_lines_go_to_the_plugins_standard_error_by_default(self):
        helper = self.fake_helper("echo to the plugin >&2\nexit 3")
        run = subprocess.run([sys.executable, "-c", DEFAULT_SINK_SCRIPT, KIT_DIR, helper, self.ipc, self.web],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(run.stdout, b"helper exited with status 3 before it was ready; helper said: to the plugin\n")
        self.assertEqual(run.stderr, b"to the plugin\n")

    def test_helper_that_never_becomes_ready_is_quoted_too(self):
        helper = self.fake_helper("echo waiting for nothing >&2\nexec sleep 60")
        with self.assertRaises(BridgeError) as caught:
            Bridge.start(helper, self.ipc, self.web, log_file=self.helper_log, ready_timeout=0.5)
        self.assertEqual(str(caught.exception),
                         "no ready file from the helper after 0.5 s; helper said: waiting for nothing")


class AliveWatchTest(unittest.TestCase):
    def test_stall_counts_from_the_last_change_seen(self):
        stall = 5.0
        # (count read, when, still counting)
        steps = [
            (1, 100.0, True),
            (1, 100.0 + stall, True),
            (None, 100.0 + stall, True),       # an unreadable file is no change
            (2, 105.5, True),                   # moved: counted from here
            (2, 105.5 + stall, True),
            (None, 105.5 + stall + 0.01, False),
            (2, 105.5 + stall + 0.01, False),
        ]
        watch = pagebridge_plugin._AliveWatch(stall, 100.0)
        for count, now, counting in steps:
            with self.subTest(count=count, now=now):
                self.assertEqual(watch.observe(count, now), counting)
        self.assertEqual(watch.last_moved, 105.5)


class HelperGoneTest(ScratchCase):
    """check_helper tells why a running helper has gone."""

    def test_killed_helper(self):
        bridge = self.start_bridge()
        # The start-up line comes just after the ready file.
        self.wait_until(lambda: b"listening on" in self.helper_log_bytes(), what="start-up line")
        os.kill(bridge.helper_pid, signal.SIGKILL)
        self.wait_until(lambda: bridge.check_helper() is not None, what="helper reported gone")
        # What it said last is quoted: here its start-up line.
        self.assertRegex(bridge.check_helper(),
                         r"^helper killed by signal 9 \(Killed\); helper said: [0-9T:.-]+Z version kit test, "
                         r"listening on 127\.0\.0\.1:{}, .*pid {}$".format(bridge.port, bridge.helper_pid))
        self.assert_process_gone(bridge.helper_pid)

    def alive_count(self):
        try:
            with open(os.path.join(self.ipc, "helper-alive.json"), "rb") as f:
                return json.loads(f.read())["count"]
        except (OSError, ValueError):
            return None

    def test_hung_helper_is_reported_5_to_6_s_after_it_stops(self):
        bridge = self.start_bridge()
        # Watched as a plugin's loop does; stopped just after a count, which the kit sees at once.
        for _ in range(2):
            last = self.alive_count()
            self.wait_until(lambda: bridge.check_helper() is None and self.alive_count() not in (None, last),
                            timeout=5, what="the count moving")
        os.kill(bridge.helper_pid, signal.SIGSTOP)
        stopped = time.monotonic()
        self.assertIsNone(bridge.check_helper())
        while bridge.check_helper() is None:
            self.assertLess(time.monotonic() - stopped, 10, "a stopped helper not reported")
            time.sleep(0.02)
        reported = time.monotonic() - stopped
        self.assertEqual(bridge.check_helper(), "helper stopped counting (alive file unchanged for 5 s)")
        self.assertGreaterEqual(reported, 5.0)
        self.assertLess(reported, 6.0)
        self.assert_process_gone(bridge.helper_pid)

    def test_helper_ends_itself_once_the_heartbeat_stops(self):
        bridge = self.start_bridge()
        self.assertIsNone(bridge.wait_for_helper_exit(1.5), "runs while the heartbeat goes on")
        bridge.stop_heartbeat()
        # The helper's watchdog allows a heartbeat 10 s of age; why it went is quoted.
        gone = bridge.wait_for_helper_exit(30)
        self.assertRegex(gone, r"^helper exited with status 0; helper said: .* \| "
                               r"[0-9T:.-]+Z plugin heartbeat is \d+ s old: exiting$")
        self.assertEqual(bridge.check_helper(), gone)
        self.assertRegex(self.helper_log_bytes(), rb"plugin heartbeat is \d+ s old: exiting")

    def test_stop_wakes_a_waiting_loop(self):
        for use_inotify in (None, False):
            with self.subTest(use_inotify=use_inotify):
                bridge = self.start_bridge(use_inotify=use_inotify, ipc_dir=os.path.join(self.scratch, str(use_inotify)))
                result = []
                waiter = threading.Thread(target=lambda: result.append(bridge.wait_for_requests(None)))
                waiter.start()
                time.sleep(0.2)
                bridge.stop()
                waiter.join(10)
                self.assertFalse(waiter.is_alive(), "wait_for_requests still waiting after stop")
                self.assertEqual(result, [[]])
                self.assert_process_gone(bridge.helper_pid)


if __name__ == "__main__":
    unittest.main()
