"""The shared folder and the page folder as the kit takes them: one bridge at a
time per shared folder (the lock), a given folder other users could write
refused, missing folders made private, a page folder that is not one refused,
and the kit's names agreeing with the C++ kit's."""

import errno
import fcntl
import os
import re
import stat
import subprocess
import sys
import threading
import unittest

from .support import KIT_DIR, REPO_DIR, ScratchCase, get, helper_binary, post_action
import pagebridge_plugin
from pagebridge_plugin import LOCK_FILE, Bridge, BridgeError


def kit_threads():
    return [t for t in threading.enumerate() if t.name.startswith("pagebridge-")]


# Run in a process of its own: a plugin holding the folder until its standard input closes.
HOLDER_SCRIPT = r"""
import sys
sys.path.insert(0, sys.argv[1])
from pagebridge_plugin import Bridge
helper, ipc, web, log_path = sys.argv[2:6]
with open(log_path, "ab") as log, Bridge.start(helper, ipc, web, log_file=log) as bridge:
    print(bridge.helper_pid, flush=True)
    sys.stdin.read()
"""


class FolderLockTest(ScratchCase):
    def read_lock(self):
        with open(os.path.join(self.ipc, LOCK_FILE), "rb") as f:
            return f.read()

    def test_second_bridge_in_the_same_process_is_refused(self):
        first = self.start_bridge()
        self.assertEqual(self.read_lock(), str(os.getpid()).encode())
        lock_path = os.path.join(self.ipc, LOCK_FILE)
        self.assertEqual(stat.S_IMODE(os.lstat(lock_path).st_mode), 0o600)
        threads = len(kit_threads())

        with self.assertRaises(BridgeError) as caught:
            self.start_bridge()
        self.assertEqual(str(caught.exception),
                         "shared folder {} is in use by another plugin (pid {})".format(self.ipc, os.getpid()))
        # Refused before anything started: the first bridge's helper is still the one named.
        self.assertEqual(len(kit_threads()), threads)
        with open(os.path.join(self.ipc, "helper-ready.json")) as f:
            self.assertIn('"pid":{}'.format(first.helper_pid), f.read())
        self.assertEqual(post_action(first.url, "type=still-mine"), 202)
        self.assertEqual([r.action for r in first.wait_for_requests(10)], ["still-mine"])

        first.stop()
        self.assertTrue(os.path.isfile(lock_path), "the lock file stays")
        second = self.start_bridge()
        self.assertIn(b"kit test page", get(second.url))

    @staticmethod
    def end_holder(holder):
        if holder.poll() is None:
            holder.kill()
        holder.wait()
        for pipe in (holder.stdin, holder.stdout):
            if not pipe.closed:
                pipe.close()

    def test_plugin_in_another_process_holds_the_folder_until_it_ends(self):
        holder = subprocess.Popen([sys.executable, "-c", HOLDER_SCRIPT, KIT_DIR, helper_binary(), self.ipc,
                                   self.web, self.helper_log.name],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(self.end_holder, holder)
        helper_pid = int(holder.stdout.readline())
        self.assertEqual(self.read_lock(), str(holder.pid).encode())

        with self.assertRaises(BridgeError) as caught:
            self.start_bridge()
        self.assertEqual(str(caught.exception),
                         "shared folder {} is in use by another plugin (pid {})".format(self.ipc, holder.pid))
        with open(os.path.join(self.ipc, "helper-ready.json")) as f:
            self.assertIn('"pid":{}'.format(helper_pid), f.read())

        holder.stdin.close()
        self.assertEqual(holder.wait(30), 0)
        bridge = self.start_bridge()
        self.assertEqual(self.read_lock(), str(os.getpid()).encode())
        self.assertIn(b"kit test page", get(bridge.url))

    def test_holder_named_by_what_the_lock_file_holds(self):
        os.makedirs(self.ipc, 0o700)
        cases = [(b"4242", "4242"), (b"", "unknown"), (b"not a pid", "unknown"), (b"0", "unknown"),
                 (b"-7", "unknown")]
        for content, named in cases:
            with self.subTest(content=content):
                fd = os.open(os.path.join(self.ipc, LOCK_FILE), os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
                try:
                    os.write(fd, content)
                    fcntl.flock(fd, fcntl.LOCK_EX)
                    with self.assertRaises(BridgeError) as caught:
                        self.start_bridge()
                    self.assertEqual(str(caught.exception),
                                     "shared folder {} is in use by another plugin (pid {})".format(self.ipc, named))
                finally:
                    os.close(fd)
        self.assertEqual(kit_threads(), [])
        self.assertFalse(os.path.exists(os.path.join(self.ipc, "renders")), "nothing done in a locked folder")

    def test_link_planted_at_the_lock_file_is_not_followed(self):
        os.makedirs(self.ipc, 0o700)
        victim = os.path.join(self.scratch, "victim")
        with open(victim, "wb") as f:
            f.write(b"precious")
        lock_path = os.path.join(self.ipc, LOCK_FILE)
        for target in (victim, os.path.join(self.scratch, "nowhere")):
            with self.subTest(target=target):
                os.symlink(target, lock_path)
                with self.assertRaises(BridgeError) as caught:
                    self.start_bridge()
                self.assertEqual(str(caught.exception),
                                 "open {}: {}".format(lock_path, os.strerror(errno.ELOOP)))
                os.unlink(lock_path)
        with self.subTest(planted="fifo"):
            os.mkfifo(lock_path, 0o600)
            with self.assertRaises(BridgeError) as caught:
                self.start_bridge()
            self.assertEqual(str(caught.exception), "open {}: not a regular file".format(lock_path))
            os.unlink(lock_path)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"precious")
        self.assertFalse(os.path.lexists(os.path.join(self.scratch, "nowhere")))
        self.assertEqual(kit_threads(), [])


class OpenFolderTest(ScratchCase):
    def test_given_folder_other_users_can_write_is_refused(self):
        cases = [0o777, 0o1777, 0o770, 0o720, 0o702, 0o2775]
        for mode in cases:
            with self.subTest(mode=oct(mode)):
                folder = os.path.join(self.scratch, "open-{:o}".format(mode))
                os.mkdir(folder)
                os.chmod(folder, mode)
                with self.assertRaises(BridgeError) as caught:
                    self.start_bridge(ipc_dir=folder)
                self.assertEqual(str(caught.exception),
                                 "shared folder {} is open to other users (owner {}, mode 0{:03o})".format(
                                     folder, os.geteuid(), mode))
                self.assertEqual(os.listdir(folder), [], "nothing is written into it")
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), mode, "its mode is left alone")
        self.assertEqual(kit_threads(), [])

    def test_given_folder_of_another_user_is_refused(self):
        if os.geteuid() != 0:
            # Any folder of another user will do: the root folder is root's.
            folder, owner, mode = "/", 0, stat.S_IMODE(os.stat("/").st_mode)
        else:
            folder, owner, mode = os.path.join(self.scratch, "theirs"), 65534, 0o700
            os.mkdir(folder, mode)
            os.chown(folder, owner, owner)
        with self.assertRaises(BridgeError) as caught:
            self.start_bridge(ipc_dir=folder)
        self.assertEqual(str(caught.exception),
                         "shared folder {} is open to other users (owner {}, mode 0{:03o})".format(folder, owner, mode))

    def test_private_given_folders_are_used(self):
        for mode in (0o700, 0o750, 0o755, 0o711):
            with self.subTest(mode=oct(mode)):
                folder = os.path.join(self.scratch, "mine-{:o}".format(mode))
                os.mkdir(folder)
                os.chmod(folder, mode)
                bridge = self.start_bridge(ipc_dir=folder)
                self.assertIn(b"kit test page", get(bridge.url))
                bridge.stop()

    def test_folder_the_kit_makes_in_an_open_parent_is_its_own(self):
        parent = os.path.join(self.scratch, "tmp")
        os.mkdir(parent)
        os.chmod(parent, 0o1777)
        folder = os.path.join(parent, "made", "ipc")
        bridge = self.start_bridge(ipc_dir=folder)
        self.assertIn(b"kit test page", get(bridge.url))
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)

    def test_missing_folder_and_parents_are_made_private_whatever_the_umask(self):
        for umask in (0o022, 0o000, 0o077, 0o277):
            with self.subTest(umask=oct(umask)):
                top = os.path.join(self.scratch, "u{:o}".format(umask))
                folder = os.path.join(top, "a", "b", "ipc")
                old = os.umask(umask)
                try:
                    bridge = self.start_bridge(ipc_dir=folder)
                finally:
                    os.umask(old)
                made = [top, os.path.join(top, "a"), os.path.join(top, "a", "b"), folder,
                        os.path.join(folder, "renders")]
                self.assertEqual({p[len(self.scratch):]: oct(stat.S_IMODE(os.stat(p).st_mode)) for p in made},
                                 {p[len(self.scratch):]: "0o700" for p in made})
                bridge.stop()


class PageFolderTest(ScratchCase):
    def test_page_folder_that_is_not_one_is_refused_before_anything_starts(self):
        a_file = os.path.join(self.scratch, "a-file")
        with open(a_file, "w"):
            pass
        os.symlink(os.path.join(self.scratch, "nowhere"), os.path.join(self.scratch, "dangling"))
        cases = [
            (os.path.join(self.scratch, "missing"), "does not exist"),
            (os.path.join(a_file, "web"), "does not exist"),
            (os.path.join(self.scratch, "dangling"), "does not exist"),
            (a_file, "is not a folder"),
            ("/dev/null", "is not a folder"),
        ]
        for web, problem in cases:
            with self.subTest(web=web):
                with self.assertRaises(BridgeError) as caught:
                    Bridge.start(helper_binary(), self.ipc, web, log_file=self.helper_log)
                self.assertEqual(str(caught.exception), "page folder {} {}".format(web, problem))
                self.assertFalse(os.path.exists(self.ipc), "the shared folder is not made")
        self.assertEqual(kit_threads(), [])

    def test_link_to_a_page_folder_is_followed(self):
        link = os.path.join(self.scratch, "web-link")
        os.symlink(self.web, link)
        bridge = Bridge.start(helper_binary(), self.ipc, link, log_file=self.helper_log)
        self.addCleanup(bridge.stop)
        self.assertIn(b"kit test page", get(bridge.url))


class LeftOverRequestTest(ScratchCase):
    def test_folder_at_a_request_name_is_reported_once_and_the_queue_goes_on(self):
        os.makedirs(os.path.join(self.ipc, "req-1-000001.json"))
        with self.assertLogs("pagebridge_plugin", "WARNING") as logs:
            bridge = self.start_bridge()
        self.assertEqual(len(logs.output), 1)
        self.assertRegex(logs.output[0], r"request file req-1-000001\.json: remove .*/req-1-000001\.json: "
                                         r"Is a directory$")
        problems = []
        self.assertEqual(post_action(bridge.url, "type=after"), 202)
        taken = bridge.wait_for_requests(10, lambda *p: problems.append(p))
        self.assertEqual([r.action for r in taken], ["after"])
        self.assertEqual(problems, [], "reported once, at the start")
        self.assertTrue(os.path.isdir(os.path.join(self.ipc, "req-1-000001.json")))


class ContractNamesTest(unittest.TestCase):
    """The Python kit's names and liveness figures are the C++ kit's, and the
    plugin kit docs list the figures as the header has them."""

    HEADER = os.path.join(REPO_DIR, "kit", "cpp", "include", "pagebridge", "contract.h")
    DOCS = os.path.join(REPO_DIR, "docs", "plugin-kit.md")
    PAIRS = [("kLockFile", "LOCK_FILE"), ("kReadyFile", "READY_FILE"), ("kAliveFile", "ALIVE_FILE"),
             ("kHeartbeatFile", "HEARTBEAT_FILE"), ("kStateFile", "STATE_FILE"), ("kRendersDir", "RENDERS_DIR"),
             ("kTempSuffix", "TMP_SUFFIX"), ("kPidKey", "PID_KEY"), ("kPortKey", "PORT_KEY"),
             ("kCountKey", "COUNT_KEY"), ("kHeartbeatTimeKey", "HEARTBEAT_TIME_KEY")]
    FIGURES = [("kAlivePeriod", "ALIVE_PERIOD"), ("kPluginSilence", "PLUGIN_SILENCE"),
               ("kHeartbeatStaleLimit", "HEARTBEAT_STALE_LIMIT"), ("kFirstHeartbeatLimit", "FIRST_HEARTBEAT_LIMIT"),
               ("kMissingHeartbeatNotice", "MISSING_HEARTBEAT_NOTICE"), ("kHeartbeatPeriod", "HEARTBEAT_PERIOD"),
               ("kAliveStall", "ALIVE_STALL")]
    # A duration's unit as the header spells it, and as the docs do.
    UNITS = {"seconds": "s", "milliseconds": "ms"}
    PER_SECOND = {"s": 1, "ms": 1000}

    def header(self):
        if not os.path.isfile(self.HEADER):
            self.skipTest("no C++ kit header at {}".format(self.HEADER))
        with open(self.HEADER, encoding="utf-8") as f:
            return f.read()

    def header_figures(self):
        """Each duration of the header: name -> (count, "s" or "ms")."""
        found = re.findall(r"constexpr\s+std::chrono::(\w+)\s+(k\w+)\s*\{\s*([0-9]+)\s*\}", self.header())
        return {name: (int(count), self.UNITS.get(unit, unit)) for unit, name, count in found}

    def test_names_match_the_cpp_kit(self):
        text = self.header()
        cpp = dict(re.findall(r'constexpr\s+(?:std::string_view|char\s+const\s*\*|const\s+char\s*\*)\s+'
                              r'(k\w+)(?:\[\])?\s*=\s*"([^"\\]*)"', text))
        for cpp_name, py_name in self.PAIRS:
            with self.subTest(cpp_name):
                self.assertIn(cpp_name, cpp, "not in the header, or in a form not understood")
                self.assertEqual(getattr(pagebridge_plugin, py_name), cpp[cpp_name])

    def test_liveness_figures_match_the_cpp_kit(self):
        cpp = self.header_figures()
        self.assertEqual(sorted(cpp), sorted(name for name, _ in self.FIGURES), "every figure is compared")
        for cpp_name, py_name in self.FIGURES:
            with self.subTest(cpp_name):
                count, unit = cpp[cpp_name]
                self.assertIn(unit, self.PER_SECOND, "a duration in a unit not understood")
                self.assertEqual(getattr(pagebridge_plugin, py_name), count / self.PER_SECOND[unit])

    def test_docs_list_the_figures_as_the_header_has_them(self):
        cpp = self.header_figures()
        with open(self.DOCS, encoding="utf-8") as f:
            rows = re.findall(r"^\| `(k\w+)` \| `(\w+)` \| ([0-9]+) (s|ms) \|", f.read(), re.MULTILINE)
        listed = {name: (py_name, (int(count), unit)) for name, py_name, count, unit in rows}
        self.assertEqual(sorted(name for name, _, _, _ in rows), sorted(cpp), "the docs list each of the header's figures once")
        for cpp_name, py_name in self.FIGURES:
            with self.subTest(cpp_name):
                self.assertEqual(listed[cpp_name], (py_name, cpp[cpp_name]))


if __name__ == "__main__":
    unittest.main()
