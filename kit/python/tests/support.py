"""What the Python kit's tests share: the helper binary under test, scratch
folders, stand-in helpers that misbehave, and a page's requests over HTTP."""

import os
import shutil
import stat
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

KIT_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(os.path.dirname(KIT_DIR))
if KIT_DIR not in sys.path:
    sys.path.insert(0, KIT_DIR)

import pagebridge_plugin  # noqa: E402  (after the path is set)


def helper_binary() -> str:
    """The helper under test: $PAGEBRIDGE_HELPER (set by CTest), else the
    default build's. Tests that need it are skipped, saying why, without one."""
    path = os.environ.get("PAGEBRIDGE_HELPER") or os.path.join(REPO_DIR, "build", "pagebridge")
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("no helper binary at {} (set PAGEBRIDGE_HELPER)".format(path))
    return path


class ScratchCase(unittest.TestCase):
    """A test with a scratch folder holding a page (web/) and room for a
    shared folder (ipc/, not created); every bridge started through
    `start_bridge` is stopped at the end."""

    def setUp(self) -> None:
        self.scratch = tempfile.mkdtemp(prefix="pbkit-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.web = os.path.join(self.scratch, "web")
        os.mkdir(self.web)
        with open(os.path.join(self.web, "index.html"), "w") as f:
            f.write("<!doctype html><title>kit test</title><p>kit test page</p>\n")
        self.ipc = os.path.join(self.scratch, "ipc")
        self.helper_log = open(os.path.join(self.scratch, "helper.log"), "wb")
        self.addCleanup(self.helper_log.close)

    def start_bridge(self, **kwargs) -> pagebridge_plugin.Bridge:
        kwargs.setdefault("log_file", self.helper_log)
        kwargs.setdefault("version", "kit test")
        ipc = kwargs.pop("ipc_dir", self.ipc)
        bridge = pagebridge_plugin.Bridge.start(helper_binary(), ipc, self.web, **kwargs)
        self.addCleanup(bridge.stop)
        return bridge

    def helper_log_bytes(self) -> bytes:
        """What the helpers of this test have written to their log so far."""
        with open(self.helper_log.name, "rb") as f:
            return f.read()

    def fake_helper(self, body: str) -> str:
        """A stand-in helper: a shell script running ``body`` (its arguments are
        the real helper's options)."""
        path = os.path.join(self.scratch, "fake-helper-{}".format(len(os.listdir(self.scratch))))
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, stat.S_IRWXU)
        return path

    def assert_process_gone(self, pid: int) -> None:
        """``pid`` has ended and been reaped: no process, not even a zombie."""
        with self.assertRaises(ProcessLookupError, msg="process {} still exists".format(pid)):
            os.kill(pid, 0)

    def wait_until(self, condition, timeout: float = 15.0, what: str = "condition") -> None:
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail("{} not met within {} s".format(what, timeout))
            time.sleep(0.02)


def post_action(url: str, query: str) -> int:
    """POSTs ``/action?QUERY`` as a page would and returns the status."""
    request = urllib.request.Request(url + "action?" + query, data=b"", method="POST")
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code


def get(url: str) -> bytes:
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.read()
