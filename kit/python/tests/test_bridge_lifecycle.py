"""Starting and ending the helper through the kit: the ready file, the shared
folder, the helper's session, and every way the helper can fail to start or
go away later, each leaving no process behind."""

import gc
import json
import os
import signal
import socket
import stat
import threading
import time
import unittest

from .support import ScratchCase, get, helper_binary, post_action
from pagebridge_plugin import Bridge, BridgeError, default_ipc_dir


def kit_threads():
    return [t for t in threading.enumerate() if t.name == "pagebridge-heartbeat"]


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
        self.assertEqual(stat.S_IMODE(os.stat(nested).st_mode), 0o700)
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
            self.assertEqual(len(kit_threads()), 1)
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
        self.assertEqual(kit_threads(), [])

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
        self.assertEqual(kit_threads(), [])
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
            self.assert_start_fails(helper_binary(), "^helper exited with status 1 before it was ready$",
                                    port=s.getsockname()[1])
        with open(self.helper_log.name, "rb") as f:
            self.assertIn(b"listen failed", f.read())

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


class HelperGoneTest(ScratchCase):
    """check_helper tells why a running helper has gone."""

    def test_killed_helper(self):
        bridge = self.start_bridge()
        os.kill(bridge.helper_pid, signal.SIGKILL)
        self.wait_until(lambda: bridge.check_helper() is not None, what="helper reported gone")
        self.assertEqual(bridge.check_helper(), "helper killed by signal 9 (Killed)")
        self.assert_process_gone(bridge.helper_pid)

    def test_hung_helper_is_noticed_and_ended(self):
        bridge = self.start_bridge(alive_stall=1.5)
        os.kill(bridge.helper_pid, signal.SIGSTOP)
        self.wait_until(lambda: bridge.check_helper() is not None, what="stalled helper reported")
        self.assertRegex(bridge.check_helper(), r"^helper stopped counting \(alive file unchanged for \d+ s\)$")
        self.assert_process_gone(bridge.helper_pid)

    def test_helper_ends_itself_once_the_heartbeat_stops(self):
        bridge = self.start_bridge()
        self.assertIsNone(bridge.wait_for_helper_exit(1.5), "runs while the heartbeat goes on")
        bridge.stop_heartbeat()
        # The helper's watchdog allows a heartbeat 10 s of age.
        self.assertEqual(bridge.wait_for_helper_exit(30), "helper exited with status 0")
        self.assertEqual(bridge.check_helper(), "helper exited with status 0")
        with open(self.helper_log.name, "rb") as f:
            self.assertRegex(f.read(), rb"plugin heartbeat is \d+ s old: exiting")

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
