"""The plugin's side of pagebridge, for plugins written in Python.

pagebridge is a small helper process that serves a plugin's web page on
127.0.0.1 and carries everything between page and plugin through a folder the
two share. This module starts the helper, keeps the plugin's heartbeat going,
publishes state and renders, hands over the page's actions in order, and tells
when the helper has gone. Standard library only, Python 3.8 or later, Linux.

    from pagebridge_plugin import Bridge

    # None: a new private shared folder (see default_ipc_dir), removed at the end.
    with Bridge.start("/path/to/pagebridge", None, "/path/to/page",
                      version="my-plugin 2.1") as bridge:
        print("open", bridge.url)
        name = bridge.write_render(svg_bytes, ".svg")     # the render first,
        bridge.publish_state({"version": 1, "phase": "ready", "render": name})
        while bridge.check_helper() is None:              # then the state naming it
            for request in bridge.wait_for_requests(1.0):  # in sequence order
                apply(request.action, request.params)
    # leaving the block stops the heartbeat and ends the helper

`Bridge.start` raises `BridgeError` when the page folder is missing, the
shared folder is in use by another bridge or open to other users, or the
helper is missing, dies or never becomes ready, and then leaves no process or
thread behind.

On Windows (``os.name == "nt"``) the helper is ``pagebridge.exe``, started in a
process group of its own and ended by a Ctrl-Break, then by TerminateProcess;
a replace that a reader's open handle refuses is tried again for 100 ms; and
waits for requests look at the folder every ``poll_interval`` seconds. The
folder checks that read owners and mode bits are POSIX's own: on Windows a
given shared folder is used as it is, and the default one is made under
``%LOCALAPPDATA%`` (which only its user may enter); the C++ kit checks access
lists there. File writes raise
`OSError` (a full disk, a removed folder) and leave the previous file in place.
Threads: `publish_state` and `write_render` may be called from any thread;
`take_requests`, `wait_for_requests` and `check_helper` belong to one thread
(the plugin's loop); `stop` may be called from any thread and wakes a waiting
`wait_for_requests`.
"""

from __future__ import annotations

import collections
import ctypes
import errno
import hashlib
import json
import logging
import math
import os
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import time
import weakref
from typing import Any, Callable, Dict, List, Optional, Set, Tuple, Union

_WINDOWS = os.name == "nt"
if _WINDOWS:
    import msvcrt
else:
    import fcntl

# Flags that only some systems have; O_BINARY keeps Windows from changing line ends.
_O_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_O_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
_O_BINARY = getattr(os, "O_BINARY", 0)
# On Windows, how long a replace that another process's open handle refuses
# (a reader, a virus scanner, an indexer) is tried again.
REPLACE_RETRY = 0.1

__all__ = [
    "Bridge",
    "BridgeError",
    "Request",
    "default_ipc_dir",
    "render_name",
    "parse_request",
    "parse_request_name",
]

log = logging.getLogger("pagebridge_plugin")

READY_FILE = "helper-ready.json"
ALIVE_FILE = "helper-alive.json"
HEARTBEAT_FILE = "heartbeat.json"
STATE_FILE = "state.json"
RENDERS_DIR = "renders"
TMP_SUFFIX = ".tmp"
# The kit's own: locked while a bridge uses the folder (the helper ignores it).
LOCK_FILE = "plugin.lock"
# Members of the helper's and the plugin's files.
PID_KEY = "pid"                 # ready and alive files: the helper's pid
PORT_KEY = "port"               # ready file: the port it listens on
COUNT_KEY = "count"             # alive file: one higher each write
HEARTBEAT_TIME_KEY = "ts_ms"    # heartbeat: milliseconds since the epoch

# Liveness, both ways, in seconds: the figures of the C++ kit's contract.h.
ALIVE_PERIOD = 1.0              # the helper rewrites its alive file this often
PLUGIN_SILENCE = 3.0            # the page hears "not alive" once the heartbeat is older than this
HEARTBEAT_STALE_LIMIT = 10.0    # the helper ends once the heartbeat is older, or unreadable for longer
FIRST_HEARTBEAT_LIMIT = 20.0    # the helper ends when no readable heartbeat came this long after its start
MISSING_HEARTBEAT_NOTICE = 5.0  # the helper says once that no heartbeat file exists this long after its start
HEARTBEAT_PERIOD = 0.5          # the kit rewrites the heartbeat this often
ALIVE_STALL = 5.0               # the kit reports the helper hung once its count has not moved for this long

# Request files can hold a whole query (the helper accepts headers up to 1 MiB).
MAX_REQUEST_BYTES = 4 << 20
# The helper's own files are a few dozen bytes.
MAX_SMALL_FILE_BYTES = 4096
# The helper's last lines of standard error quoted when it fails.
HELPER_LINES_KEPT = 20
# The helper's log lines are at most this long; a longer run without a line
# end is passed on (and kept) in pieces of this size.
MAX_HELPER_LINE_BYTES = 4096
# How long an ended helper's last lines are waited for (seconds); only
# something else holding its end of the pipe makes this wait run out.
HELPER_LOG_GRACE = 1.0

_INT64_MAX = (1 << 63) - 1
_UINT64_MAX = (1 << 64) - 1
_REQUEST_NAME = re.compile(r"req-(-?)([0-9]+)-([0-9]{6,})\.json")
_RENDER_EXTENSION = re.compile(r"\.[A-Za-z0-9]{1,10}")

PathLike = Union[str, "os.PathLike[str]"]
# Called with the request file's name and why it could not be taken.
ProblemHandler = Callable[[str, str], None]


class BridgeError(Exception):
    """The helper could not be started, or did not become ready."""


class Request(dict):
    """One action from the page: the request file's members as a dict of texts
    (``action``, ``id`` and the page's own query parameters), with the helper's
    sequence number ``seq`` and the request file's name ``file_name``."""

    __slots__ = ("seq", "file_name")

    def __init__(self, members: Dict[str, str], seq: int, file_name: str) -> None:
        super().__init__(members)
        self.seq = seq
        self.file_name = file_name

    @property
    def action(self) -> str:
        """The action's type, as the page sent it in ``type``."""
        return self["action"]

    @property
    def id(self) -> str:
        """The helper's request id, ``<ns>-<seq>``."""
        return self["id"]

    @property
    def params(self) -> Dict[str, str]:
        """The page's parameters: every member but ``action`` and ``id``."""
        return {k: v for k, v in self.items() if k not in ("action", "id")}

    def __repr__(self) -> str:
        return "Request(seq={}, {})".format(self.seq, dict.__repr__(self))


def default_ipc_dir(prefix: str = "pagebridge-") -> str:
    """Creates a new private shared folder (mode 0700) and returns its path:
    under ``$XDG_RUNTIME_DIR`` when that names a folder (private to the user
    and emptied at logout; on Windows ``%LOCALAPPDATA%``), else under the
    system's temporary folder. The
    name is unique, so two plugins never share one by accident."""
    runtime = os.environ.get("LOCALAPPDATA" if _WINDOWS else "XDG_RUNTIME_DIR", "")
    parent = runtime if runtime and os.path.isdir(runtime) else None
    return tempfile.mkdtemp(prefix=prefix, dir=parent)


def render_name(data: Union[bytes, str], ext: str) -> str:
    """The name a render of ``data`` gets: the first 128 bits of its SHA-256 in
    lower-case hex, then ``ext``, a dot and 1 to 10 ASCII letters or digits
    (not ``.tmp``, which marks files being written)."""
    if not isinstance(ext, str) or not _RENDER_EXTENSION.fullmatch(ext) or ext.lower() == TMP_SUFFIX:
        raise ValueError("bad render extension {!r}".format(ext))
    return hashlib.sha256(_as_bytes(data)).hexdigest()[:32] + ext


def parse_request_name(file_name: str) -> Optional[Tuple[int, int, str]]:
    """``(seq, nanos, id)`` of a request file's name ``req-<nanos>-<seq>.json``
    (``seq`` with six digits or more); None for any other name (``.tmp`` ones
    included)."""
    m = _REQUEST_NAME.fullmatch(file_name)
    if m is None:
        return None
    nanos, seq = int(m.group(2)), int(m.group(3))
    if nanos > _INT64_MAX or seq > _UINT64_MAX:
        return None
    if m.group(1):
        nanos = -nanos
    return seq, nanos, file_name[len("req-"):-len(".json")]


class _Malformed(ValueError):
    """A request file whose bytes are not a request."""


def parse_request(file_name: str, data: bytes) -> Request:
    """The request in a request file's bytes: a JSON object whose members are
    all texts, whose ``id`` equals the id in ``file_name`` and whose
    ``action`` is not empty. Raises ValueError saying what is wrong."""
    parsed = parse_request_name(file_name)
    if parsed is None:
        raise _Malformed("not a request file name")
    seq, _, name_id = parsed
    members = _parse_flat_object(data)
    for key, value in members.items():
        if not isinstance(value, str):
            raise _Malformed("member {} is not a text".format(key))
    if members.get("id") != name_id:
        raise _Malformed("id {!r} does not match the file name".format(members.get("id")))
    if not members.get("action"):
        raise _Malformed("no action")
    return Request(members, seq, file_name)


def _as_bytes(data: Union[bytes, bytearray, memoryview, str]) -> bytes:
    if isinstance(data, str):
        return data.encode("utf-8")
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise TypeError("expected bytes or str, not {}".format(type(data).__name__))


def _refuse_constant(name: str) -> Any:
    raise _Malformed("{} is not JSON".format(name))


def _no_duplicates(pairs: List[Tuple[str, Any]]) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    for key, value in pairs:
        if key in out:
            raise _Malformed("duplicate member {}".format(key))
        out[key] = value
    return out


def _parse_flat_object(data: bytes) -> Dict[str, Any]:
    """A JSON object of texts and integers, read strictly: valid UTF-8, no
    byte-order mark, no duplicate members, no lone surrogate escapes."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise _Malformed("invalid UTF-8 at offset {}".format(e.start)) from None
    if text.startswith("\ufeff"):
        raise _Malformed("byte-order mark")
    try:
        value = json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_refuse_constant)
    except _Malformed:
        raise
    except RecursionError:
        raise _Malformed("nested too deeply") from None
    except ValueError as e:
        raise _Malformed(str(e)) from None
    if not isinstance(value, dict):
        raise _Malformed("not a JSON object")
    for key, member in value.items():
        for text_part in (key, member):
            if isinstance(text_part, str):
                try:
                    text_part.encode("utf-8")
                except UnicodeEncodeError:
                    raise _Malformed("lone surrogate escape in {!r}".format(key)) from None
        if not isinstance(member, (str, int)) or isinstance(member, bool):
            raise _Malformed("member {} is neither a text nor an integer".format(key))
    return value


def _int_member(obj: Dict[str, Any], key: str) -> Optional[int]:
    value = obj.get(key)
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    return None


def _describe(op: str, path: str, exc: OSError) -> str:
    """``"open PATH: No such file or directory"``: the operation, the path and
    the system's reason."""
    reason = exc.strerror or (os.strerror(exc.errno) if exc.errno else str(exc))
    return "{} {}: {}".format(op, path, reason)


def _read_file(path: str, max_bytes: int) -> bytes:
    """The bytes of the regular file at ``path``, at most ``max_bytes``.
    Opening never blocks (a FIFO under the name is refused, not waited on)."""
    fd = os.open(path, os.O_RDONLY | _O_CLOEXEC | _O_NONBLOCK | _O_BINARY)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        chunks = []
        size = 0
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return b"".join(chunks)
            size += len(chunk)
            if size > max_bytes:
                raise OSError(errno.EFBIG, "larger than {} bytes".format(max_bytes), path)
            chunks.append(chunk)
    finally:
        os.close(fd)


def _create_new(path: str) -> int:
    """A descriptor of a new, empty file at ``path`` (mode 0644 less the
    umask), opened for writing. Whatever stood at the name first (a link, a
    dangling link, a FIFO, a file) is removed, so nothing is ever written
    through a link another user of the folder planted there; a folder or
    anything else that cannot be removed makes it fail with FileExistsError."""
    try:
        os.unlink(path)
    except OSError:
        pass  # nothing there, or a folder: the exclusive open below refuses what stays
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _O_NOFOLLOW | _O_CLOEXEC | _O_BINARY, 0o644)


def _write_atomically(path: str, data: bytes) -> None:
    """Replaces ``path`` by ``data`` in one step: a reader sees the old file or
    the new one, never a part. The bytes go to a new file ``path + ".tmp"``
    (see `_create_new`), which is renamed over ``path``; on any failure the
    temporary file is removed and ``path`` keeps its previous content."""
    tmp = path + TMP_SUFFIX
    fd = _create_new(tmp)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        _replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _replace(tmp: str, path: str) -> None:
    """Renames ``tmp`` over ``path``. On Windows a rename refused while
    another process holds ``path`` open is tried again for REPLACE_RETRY
    seconds before its error is raised."""
    if not _WINDOWS:
        os.replace(tmp, path)
        return
    deadline = time.monotonic() + REPLACE_RETRY
    while True:
        try:
            os.replace(tmp, path)
            return
        except PermissionError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.005)


def _make_private_dir(path: str) -> bool:
    """Creates the folder ``path`` and every missing parent, each with mode
    0700 whatever the umask. True when ``path`` itself was created here; False
    when a folder stood there already (used as it is). Raises OSError when
    something else stands there or a folder cannot be made."""
    try:
        os.mkdir(path, 0o700)
    except FileNotFoundError:
        parent = os.path.dirname(path.rstrip(os.sep))
        if not parent or parent == path:
            raise
        _make_private_dir(parent)
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            return _existing_dir(path)
    except FileExistsError:
        return _existing_dir(path)
    if _WINDOWS:
        return True  # no mode bits: the folder takes its parent's access list
    # The umask may have taken bits of the owner's; the folder is ours alone either way.
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        os.fchmod(fd, 0o700)
    finally:
        os.close(fd)
    return True


def _existing_dir(path: str) -> bool:
    if not os.path.isdir(path):
        raise FileExistsError(errno.EEXIST, "exists and is not a folder", path)
    return False


def _refuse_open_folder(path: str) -> None:
    """Raises BridgeError when the folder ``path`` is owned by another user or
    writable by group or others: anyone who can write there can send the
    plugin actions and plant files under the kit's names. On Windows owners
    and access lists are not read here."""
    if _WINDOWS:
        return
    st = os.stat(path)
    if st.st_uid != os.geteuid() or st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise BridgeError("shared folder {} is open to other users (owner {}, mode 0{:03o})".format(
            path, st.st_uid, stat.S_IMODE(st.st_mode)))


def _check_page_folder(path: str) -> None:
    """Raises BridgeError when the page folder is missing or not a folder,
    before anything is started for it."""
    try:
        st = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        raise BridgeError("page folder {} does not exist".format(path)) from None
    if not stat.S_ISDIR(st.st_mode):
        raise BridgeError("page folder {} is not a folder".format(path))


def _lock_folder(folder: str) -> int:
    """Takes the shared folder's lock for this bridge and returns the lock
    file's descriptor, which holds it until closed: ``LOCK_FILE`` in the
    folder (never through a link), locked with flock, holding the locker's pid
    in decimal. flock locks belong to the open file, so two bridges of one
    process exclude each other too. Raises BridgeError when another holds it,
    or when no lock file can be had there (a link or a folder planted at the
    name: "open PATH: REASON")."""
    path = os.path.join(folder, LOCK_FILE)
    try:
        # O_NONBLOCK: a FIFO planted at the name does not hold the start up.
        fd = os.open(path, os.O_RDWR | os.O_CREAT | _O_NOFOLLOW | _O_CLOEXEC | _O_NONBLOCK | _O_BINARY, 0o600)
    except OSError as e:
        raise BridgeError(_describe("open", path, e)) from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise BridgeError(_describe("open", path, OSError(errno.EINVAL, "not a regular file")))
        if not _try_lock(fd):
            raise BridgeError("shared folder {} is in use by another plugin (pid {})".format(
                folder, _lock_holder(fd)))
        os.ftruncate(fd, 0)
        _write_at_start(fd, str(os.getpid()).encode("ascii"))
        return fd
    except BaseException:
        os.close(fd)
        raise


# Windows: the lock is on one byte far past any content (where the C++ kit
# takes it too), so that others still read the pid its holder wrote.
_LOCK_OFFSET = 0x7FFFFFFFFFFFFFFE


class _Overlapped(ctypes.Structure):
    _fields_ = [("Internal", ctypes.c_void_p), ("InternalHigh", ctypes.c_void_p), ("Offset", ctypes.c_uint32),
                ("OffsetHigh", ctypes.c_uint32), ("hEvent", ctypes.c_void_p)]


def _try_lock(fd: int) -> bool:
    """Takes the lock file's lock without waiting; False when another holds it."""
    if not _WINDOWS:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore[attr-defined]
    lock_file_ex = kernel32.LockFileEx
    lock_file_ex.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                             ctypes.POINTER(_Overlapped)]
    lock_file_ex.restype = ctypes.c_int
    at = _Overlapped(0, 0, _LOCK_OFFSET & 0xFFFFFFFF, _LOCK_OFFSET >> 32, None)
    exclusive_at_once = 0x2 | 0x1  # LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY
    if lock_file_ex(msvcrt.get_osfhandle(fd), exclusive_at_once, 0, 1, 0, ctypes.byref(at)):
        return True
    if ctypes.get_last_error() == 33:  # ERROR_LOCK_VIOLATION: another holds it
        return False
    raise ctypes.WinError(ctypes.get_last_error())  # type: ignore[attr-defined]


def _write_at_start(fd: int, data: bytes) -> None:
    if not _WINDOWS:
        os.pwrite(fd, data, 0)
        return
    os.lseek(fd, 0, os.SEEK_SET)
    os.write(fd, data)


def _read_at_start(fd: int, count: int) -> bytes:
    if not _WINDOWS:
        return os.pread(fd, count, 0)
    os.lseek(fd, 0, os.SEEK_SET)
    return os.read(fd, count)


def _lock_holder(fd: int) -> str:
    """The pid the lock file holds, or "unknown"."""
    try:
        text = _read_at_start(fd, 32)
    except OSError:
        return "unknown"
    if re.fullmatch(rb"[0-9]{1,19}", text) is None or int(text) == 0:
        return "unknown"
    return str(int(text))


def _exit_reason(returncode: int) -> str:
    if returncode < 0:
        sig = -returncode
        name = signal.strsignal(sig) if hasattr(signal, "strsignal") else None
        return "helper killed by signal {}{}".format(sig, " ({})".format(name) if name else "")
    return "helper exited with status {}".format(returncode)


def _seconds_text(seconds: float) -> str:
    return "{:g} s".format(seconds)


# inotify, reached through libc, so that waiting for request files costs
# nothing until one arrives.
_IN_CLOSE_WRITE = 0x00000008
_IN_MOVED_TO = 0x00000080
_IN_DELETE_SELF = 0x00000400
_IN_MOVE_SELF = 0x00000800
_IN_Q_OVERFLOW = 0x00004000
_IN_IGNORED = 0x00008000
_IN_ONLYDIR = 0x01000000
_EVENT_HEADER = struct.Struct("iIII")  # wd, mask, cookie, len; then the name


class _FolderWatch:
    """Wakes when a request file may have appeared in one folder: inotify on
    the folder where the system offers it, else a check every ``interval``
    seconds. ``wake()`` (any thread) ends the current and every later wait."""

    def __init__(self, folder: str, use_inotify: Optional[bool], interval: float) -> None:
        self._interval = interval
        self._inotify_fd = -1
        self._wake_r = self._wake_w = -1
        if _WINDOWS:
            # No inotify and no poll on pipes there: an event ends the timed waits.
            self._woken = threading.Event()
            if use_inotify:
                raise OSError(errno.ENOSYS, "inotify is not available on Windows")
            return
        self._wake_r, self._wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        if use_inotify is False:
            return
        try:
            self._inotify_fd = self._open_inotify(folder)
        except OSError:
            if use_inotify:
                self.close()
                raise

    @staticmethod
    def _open_inotify(folder: str) -> int:
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            init1 = libc.inotify_init1
            add_watch = libc.inotify_add_watch
        except (OSError, AttributeError) as e:
            raise OSError(errno.ENOSYS, "inotify is not available: {}".format(e)) from None
        init1.argtypes = [ctypes.c_int]
        init1.restype = ctypes.c_int
        add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
        add_watch.restype = ctypes.c_int
        fd = init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if fd < 0:
            err = ctypes.get_errno()
            raise OSError(err, "inotify_init1: " + os.strerror(err))
        mask = _IN_MOVED_TO | _IN_CLOSE_WRITE | _IN_DELETE_SELF | _IN_MOVE_SELF | _IN_ONLYDIR
        if add_watch(fd, os.fsencode(folder), mask) < 0:
            err = ctypes.get_errno()
            os.close(fd)
            raise OSError(err, "inotify_add_watch {}: {}".format(folder, os.strerror(err)))
        return fd

    @property
    def uses_inotify(self) -> bool:
        return self._inotify_fd >= 0

    def wake(self) -> None:
        if _WINDOWS:
            self._woken.set()
            return
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass  # full (a wake is pending anyway) or closed

    def wait(self, timeout: Optional[float]) -> None:
        """Returns when a request file may have appeared, when the timed check
        is due, after ``timeout`` seconds (None: no limit), or after `wake`."""
        if _WINDOWS:
            self._woken.wait(self._interval if timeout is None else min(timeout, self._interval))
            return
        poller = select.poll()
        poller.register(self._wake_r, select.POLLIN)
        if self._inotify_fd >= 0:
            poller.register(self._inotify_fd, select.POLLIN)
        elif timeout is None or timeout > self._interval:
            timeout = self._interval
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left_ms = None if deadline is None else max(0, math.ceil((deadline - time.monotonic()) * 1000))
            ready = {fd for fd, _ in poller.poll(left_ms)}
            if not ready or self._wake_r in ready:
                return
            if self._inotify_fd in ready and self._drain_inotify():
                return

    def _drain_inotify(self) -> bool:
        """Reads the pending events; True when one may concern a request file."""
        relevant = False
        while True:
            try:
                buf = os.read(self._inotify_fd, 65536)
            except BlockingIOError:
                return relevant
            except InterruptedError:
                continue
            offset = 0
            while offset + _EVENT_HEADER.size <= len(buf):
                _, mask, _, length = _EVENT_HEADER.unpack_from(buf, offset)
                name = buf[offset + _EVENT_HEADER.size:offset + _EVENT_HEADER.size + length].rstrip(b"\0")
                offset += _EVENT_HEADER.size + length
                if mask & (_IN_IGNORED | _IN_DELETE_SELF | _IN_MOVE_SELF):
                    # The folder is gone or moved: the watch is dead, check on a timer.
                    os.close(self._inotify_fd)
                    self._inotify_fd = -1
                    return True
                if mask & _IN_Q_OVERFLOW or parse_request_name(os.fsdecode(name)) is not None:
                    relevant = True

    def close(self) -> None:
        for fd in (self._inotify_fd, self._wake_r, self._wake_w):
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self._inotify_fd = self._wake_r = self._wake_w = -1


class _Heartbeat:
    """Rewrites heartbeat.json, ``{"ts_ms":N}`` with N the wall-clock time in
    whole milliseconds since the epoch, every ``period`` seconds on a thread of
    its own. The helper ends itself once the heartbeat is more than 10 s old."""

    def __init__(self, ipc_dir: str, period: float, on_error: Optional[Callable[[OSError], None]]) -> None:
        self._path = os.path.join(ipc_dir, HEARTBEAT_FILE)
        self._period = period
        self._on_error = on_error
        self._stopping = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def beat(self) -> None:
        _write_atomically(self._path, b'{"%s":%d}' % (HEARTBEAT_TIME_KEY.encode(), time.time_ns() // 1_000_000))

    def start(self) -> None:
        """Writes the first beat on the calling thread (raising its error,
        with no thread started), then beats every period on a new thread."""
        self.beat()
        self._thread = threading.Thread(target=self._loop, name="pagebridge-heartbeat", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        """No beat is written after this returns. Idempotent."""
        self._stopping.set()
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join()

    @property
    def running(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    def _loop(self) -> None:
        failing = False
        while not self._stopping.wait(self._period):
            try:
                self.beat()
            except OSError as e:
                # Reported once per run of failures, not at every beat.
                if not failing:
                    if self._on_error is not None:
                        self._on_error(e)
                    else:
                        log.warning("heartbeat: %s", _describe("write", self._path, e))
                failing = True
            else:
                failing = False


class _HelperLog:
    """The helper's standard error, read on a thread of its own from a pipe:
    each line is passed on at once to ``sink`` (a descriptor), so the helper
    never waits on its log, and the last ``HELPER_LINES_KEPT`` lines are kept
    for error messages. Reads until the helper's end of the pipe is closed
    (the helper has ended)."""

    def __init__(self, read_fd: int, sink: int) -> None:
        self._fd = read_fd
        self._sink = sink
        self._lines: "collections.deque[str]" = collections.deque(maxlen=HELPER_LINES_KEPT)
        self._mid_line = False  # what was passed on last ended inside an over-long line
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, name="pagebridge-helper-log", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def _run(self) -> None:
        pending = b""
        try:
            while True:
                try:
                    chunk = os.read(self._fd, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                pending += chunk
                cut = pending.rfind(b"\n") + 1
                if len(pending) - cut >= MAX_HELPER_LINE_BYTES:
                    cut = len(pending)
                if cut:
                    self._pass_on(pending[:cut])
                    pending = pending[cut:]
            if pending:
                self._pass_on(pending)
        finally:
            os.close(self._fd)

    def _pass_on(self, data: bytes) -> None:
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(self._sink, view):]
        except OSError:
            pass  # the plugin's standard error is gone: the lines are still kept
        pieces = data.split(b"\n")
        ends_line = pieces[-1] == b""
        if ends_line:
            pieces.pop()
        if self._mid_line and pieces and pieces[0] == b"":
            pieces.pop(0)  # the end of a line already kept in pieces
        self._mid_line = not ends_line
        with self._lock:
            for line in pieces:
                for at in range(0, max(1, len(line)), MAX_HELPER_LINE_BYTES):
                    piece = line[at:at + MAX_HELPER_LINE_BYTES]
                    self._lines.append(piece.decode("utf-8", "replace").rstrip("\r"))

    def finish(self, timeout: float) -> None:
        """Waits up to ``timeout`` seconds for the last lines of a helper that
        has ended (longer only if something else holds its end of the pipe)."""
        if self._thread.is_alive() and self._thread is not threading.current_thread():
            self._thread.join(timeout)

    def last_lines(self) -> List[str]:
        with self._lock:
            return list(self._lines)

    def quote(self, message: str) -> str:
        """``message``, then what the helper said last, if anything."""
        lines = self.last_lines()
        if not lines:
            return message
        return "{}; helper said: {}".format(message, " | ".join(lines))


class _AliveWatch:
    """Whether the helper's alive count (rewritten once a second) has moved
    within the allowed stall."""

    def __init__(self, stall: float, now: float) -> None:
        self.stall = stall
        self.last_moved = now
        self.last_count: Optional[int] = None

    def observe(self, count: Optional[int], now: float) -> bool:
        if count is not None and count != self.last_count:
            self.last_count = count
            self.last_moved = now
        return now - self.last_moved <= self.stall


class Bridge:
    """A started helper and the plugin's side of the exchange with it. Made by
    `Bridge.start`; `stop` (or leaving a ``with`` block) ends it."""

    def __init__(self, proc: subprocess.Popen, helper_log: _HelperLog, port: int, ipc_dir: str,
                 heartbeat: _Heartbeat, watch: _FolderWatch, lock_fd: int, alive_stall: float,
                 owns_ipc_dir: bool, left_behind: Set[str]) -> None:
        """Use `Bridge.start`."""
        self._proc = proc
        self._helper_log = helper_log
        self._port = port
        self._ipc_dir = ipc_dir
        self._renders_dir = os.path.join(ipc_dir, RENDERS_DIR)
        self._heartbeat = heartbeat
        self._watch = watch
        self._alive = _AliveWatch(alive_stall, time.monotonic())
        self._gone: Optional[str] = None
        self._reported: Set[str] = set(left_behind)  # request files reported once as untakeable
        self._publish_lock = threading.Lock()  # renders and state may come from several threads
        # Held while the plugin's loop uses the folder watch; reentrant for a
        # signal handler that stops the bridge while the loop waits.
        self._wait_lock = threading.RLock()
        self._stop_lock = threading.Lock()
        self._stopped = False
        # A bridge dropped without stop() (or still open at interpreter exit) ends its helper all the same.
        self._release = weakref.finalize(self, _release, heartbeat, proc, helper_log, watch, lock_fd,
                                         ipc_dir if owns_ipc_dir else None)

    @classmethod
    def start(cls, helper: PathLike, ipc_dir: Optional[PathLike], web_dir: PathLike, version: str = "",
              port: int = 0, *, ready_timeout: float = 10.0, heartbeat_period: float = HEARTBEAT_PERIOD,
              alive_stall: float = ALIVE_STALL, log_file: Any = None, use_inotify: Optional[bool] = None,
              poll_interval: float = 0.05,
              on_heartbeat_error: Optional[Callable[[OSError], None]] = None) -> "Bridge":
        """Starts the helper and returns once it listens.

        In order: checks that ``web_dir`` is a folder; creates the shared
        folder ``ipc_dir`` and its missing parents when missing (each mode
        0700; None: a new one from `default_ipc_dir`, removed again by `stop`),
        or refuses a given folder that is owned by another user or writable by
        group or others; locks the folder for this bridge (``LOCK_FILE``, held
        until `stop`); creates the ``renders`` folder; removes request files
        left by an earlier run (their page and helper are gone, and sequence
        numbers start again at 1 with each helper); writes the first heartbeat
        and starts the heartbeat thread; starts ``helper`` with ``-port``,
        ``-ipc``, ``-web`` and ``-version`` (none when ``version`` is empty) in
        a session of its own (a terminal's Ctrl-C reaches only the plugin,
        which then ends the helper), its standard error on a pipe that a thread
        of the kit reads; and waits up to ``ready_timeout`` seconds for a ready
        file naming that helper's pid.

        ``port`` 0 lets the system pick a free port. The helper's log lines go
        on at once to ``log_file`` (a file object or descriptor, which takes
        its standard output too; None: the plugin's standard error), and its
        last lines are quoted in the errors about a helper that ended.
        ``use_inotify``: None waits for requests
        with inotify where the system has it, else with a check every
        ``poll_interval`` seconds; False always checks on that timer; True
        raises `BridgeError` when inotify cannot be had. ``on_heartbeat_error``
        is called on the heartbeat thread with the first error of each run of
        failed beats (default: a warning on the ``pagebridge_plugin`` logger).

        Raises `BridgeError` ("page folder PATH does not exist", "shared
        folder PATH is in use by another plugin (pid N)", "shared folder PATH
        is open to other users (owner UID, mode 0777)", "exec PATH: No such
        file or directory", "helper exited with status 1 before it was ready;
        helper said: ... listen failed: ...", "no ready file from the helper
        after 10 s", ...) or `OSError` for the shared folder; either way
        nothing keeps running.
        """
        if isinstance(port, bool) or not isinstance(port, int) or not 0 <= port <= 65535:
            raise ValueError("port {!r} out of range".format(port))
        helper_path = os.fspath(helper)
        web = os.fspath(web_dir)
        _check_page_folder(web)
        owns_ipc_dir = ipc_dir is None
        folder = default_ipc_dir() if ipc_dir is None else os.fspath(ipc_dir)

        lock_fd = -1
        helper_log: Optional[_HelperLog] = None
        heartbeat: Optional[_Heartbeat] = None
        watch: Optional[_FolderWatch] = None
        proc: Optional[subprocess.Popen] = None
        try:
            if not owns_ipc_dir and not _make_private_dir(folder):
                _refuse_open_folder(folder)
            lock_fd = _lock_folder(folder)
            _make_private_dir(os.path.join(folder, RENDERS_DIR))
            left_behind = _discard_requests(folder)
            try:
                watch = _FolderWatch(folder, use_inotify, poll_interval)
            except OSError as e:
                raise BridgeError("inotify: {}".format(e.strerror or e)) from e
            # The helper waits 20 s at most for the first beat: it is there before the helper.
            heartbeat = _Heartbeat(folder, heartbeat_period, on_heartbeat_error)
            heartbeat.start()
            args = ["-port", str(port), "-ipc", folder, "-web", web]
            if version:
                args += ["-version", version]
            proc, helper_log = _spawn_helper(helper_path, args, log_file)
            ready_port = _wait_for_ready(folder, proc, helper_log, ready_timeout)
            return cls(proc, helper_log, ready_port, folder, heartbeat, watch, lock_fd, alive_stall,
                       owns_ipc_dir, left_behind)
        except BaseException:
            if heartbeat is not None:
                heartbeat.stop()
            if proc is not None:
                _end_process(proc)
            if helper_log is not None:
                helper_log.finish(HELPER_LOG_GRACE)
            if watch is not None:
                watch.close()
            if lock_fd >= 0:
                os.close(lock_fd)
            if owns_ipc_dir:
                shutil.rmtree(folder, ignore_errors=True)
            raise

    # -- where the helper is

    @property
    def url(self) -> str:
        """The page's address, ``http://127.0.0.1:PORT/``."""
        return "http://127.0.0.1:{}/".format(self._port)

    @property
    def port(self) -> int:
        """The port the helper listens on (the one it chose when asked for 0)."""
        return self._port

    @property
    def helper_pid(self) -> int:
        return self._proc.pid

    @property
    def ipc_dir(self) -> str:
        return self._ipc_dir

    @property
    def renders_dir(self) -> str:
        return self._renders_dir

    @property
    def waits_with_inotify(self) -> bool:
        """True while `wait_for_requests` waits on inotify, False when it
        checks the folder on a timer."""
        return self._watch.uses_inotify

    # -- what the plugin publishes

    def publish_state(self, value: Union[Dict[str, Any], List[Any], Tuple[Any, ...], bytes, bytearray, str]) -> None:
        """Replaces state.json atomically; the page gets its bytes unchanged at
        ``GET /state``. A dict, list or tuple is written as compact JSON (UTF-8;
        NaN and infinities are refused with ValueError); bytes are written as
        they are, and a str is taken as JSON text already. Suggested shape:
        ``{"version": <increasing integer>, "phase": "...", ...}``."""
        if isinstance(value, (dict, list, tuple)):
            data = json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode("utf-8")
        elif isinstance(value, (bytes, bytearray, memoryview, str)):
            data = _as_bytes(value)
        else:
            raise TypeError("state must be a dict, a list, bytes or JSON text, not {}".format(type(value).__name__))
        with self._publish_lock:
            _write_atomically(os.path.join(self._ipc_dir, STATE_FILE), data)

    def write_render(self, data: Union[bytes, str], ext: str) -> str:
        """Writes a render (atomically) under its content-derived name (see
        `render_name`) into the renders folder and returns the name, to be named
        in the state published next: render first, then state. Browsers keep a
        render for a year, so a name never changes content: a render already
        holding the same bytes is left as it is, and one holding other bytes
        raises FileExistsError and is not overwritten."""
        payload = _as_bytes(data)
        name = render_name(payload, ext)
        path = os.path.join(self._renders_dir, name)
        with self._publish_lock:
            try:
                existing: Optional[bytes] = _read_file(path, len(payload))
            except FileNotFoundError:
                _write_atomically(path, payload)
                return name
            except OSError as e:
                if e.errno != errno.EFBIG:  # longer than ours: other bytes for certain
                    raise
                existing = None
            if existing != payload:
                raise FileExistsError(errno.EEXIST, "render exists with other bytes", path)
            return name

    # -- what the page sends

    def take_requests(self, on_problem: Optional[ProblemHandler] = None) -> List[Request]:
        """Every action pending now, in the order the helper accepted them
        (ascending sequence number, then time, then name), each file removed.

        A file that is not a request (corrupt, truncated, foreign) is removed
        and reported; one that cannot be read (a folder or FIFO under the name,
        larger than 4 MiB) or removed is reported once and then left alone.
        Reports go to ``on_problem(file_name, reason)``, or as warnings to the
        ``pagebridge_plugin`` logger. Raises OSError when the shared folder
        cannot be listed."""
        report = on_problem if on_problem is not None else _log_problem
        taken: List[Request] = []
        listed = _list_requests(self._ipc_dir)
        # Names no longer present need no memory.
        self._reported.intersection_update(name for _, _, name in listed)
        for _, _, name in listed:
            if name in self._reported:
                continue
            path = os.path.join(self._ipc_dir, name)
            try:
                data = _read_file(path, MAX_REQUEST_BYTES)
            except FileNotFoundError:
                continue  # taken by another reader already
            except OSError as e:
                self._reported.add(name)
                report(name, _describe("read", path, e))
                continue
            try:
                taken.append(parse_request(name, data))
            except ValueError as e:
                report(name, "not a request: {}".format(e))
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            except OSError as e:
                # Never handed out twice: leave it, and say so once.
                self._reported.add(name)
                report(name, _describe("remove", path, e))
        return taken

    def wait_for_requests(self, timeout: Optional[float] = None,
                          on_problem: Optional[ProblemHandler] = None) -> List[Request]:
        """Like `take_requests`, but when nothing is pending waits up to
        ``timeout`` seconds (None: until something comes) for the first action,
        without polling where inotify is available. Returns [] on time-out or
        once `stop` has been called."""
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        with self._wait_lock:
            while not self._stopped:
                # The watch was set before this listing, so an arrival just after it still wakes us.
                taken = self.take_requests(on_problem)
                if taken:
                    return taken
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    break
                self._watch.wait(left)
        return []

    # -- the helper's life

    def check_helper(self) -> Optional[str]:
        """Why the helper is gone, or None while it runs: it exited ("helper
        exited with status 0", "helper killed by signal 9 (Killed)", followed
        by "; helper said: " and its last lines of standard error joined with
        " | " when it wrote any), or its alive count has not moved for
        ``alive_stall`` seconds since the last change this bridge saw ("helper
        stopped counting (alive file unchanged for 5 s)"; it is then ended).
        Call every few hundred ms; once it reports, it keeps reporting."""
        if self._gone is not None:
            return self._gone
        code = self._proc.poll()
        if code is not None:
            self._gone = self._ended_by_itself(code)
            return self._gone
        count = None
        try:
            alive = _parse_flat_object(_read_file(os.path.join(self._ipc_dir, ALIVE_FILE), MAX_SMALL_FILE_BYTES))
            if _int_member(alive, PID_KEY) == self._proc.pid:
                count = _int_member(alive, COUNT_KEY)
        except (OSError, ValueError):
            pass
        now = time.monotonic()
        if not self._alive.observe(count, now):
            # Hung or stopped: it will not come back, so end it rather than leave it behind.
            stalled = int(now - self._alive.last_moved)
            _end_process(self._proc)
            self._gone = "helper stopped counting (alive file unchanged for {} s)".format(stalled)
        return self._gone

    def stop_heartbeat(self) -> None:
        """Stops the heartbeat only: the helper's watchdog then ends the helper
        within about 10 s (see `wait_for_helper_exit`). Idempotent."""
        self._heartbeat.stop()

    def wait_for_helper_exit(self, timeout: float) -> Optional[str]:
        """Waits up to ``timeout`` seconds for the helper to end and reaps it;
        why it ended, or None when it still runs."""
        if self._gone is None:
            try:
                self._proc.wait(timeout)
            except subprocess.TimeoutExpired:
                return None
            self._gone = self._ended_by_itself(self._proc.returncode)
        return self._gone

    def _ended_by_itself(self, returncode: int) -> str:
        self._helper_log.finish(HELPER_LOG_GRACE)
        return self._helper_log.quote(_exit_reason(returncode))

    def stop(self) -> None:
        """Stops the heartbeat, ends the helper (SIGTERM, then SIGKILL after
        2 s) and reaps it, wakes and ends any `wait_for_requests`, and lets go
        of the shared folder's lock (the lock file stays). A shared folder made
        by `start` itself (``ipc_dir`` None) is removed. Idempotent; any
        thread."""
        with self._stop_lock:
            if self._stopped:
                return
            self._stopped = True
        self._watch.wake()
        with self._wait_lock:  # the plugin's loop has let go of the watch
            self._release()
        if self._gone is None:
            self._gone = _exit_reason(self._proc.returncode)

    def __enter__(self) -> "Bridge":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()

    def __repr__(self) -> str:
        return "<Bridge {} helper pid {}{}>".format(
            self.url, self._proc.pid, "" if self._gone is None else ", " + self._gone)


def _release(heartbeat: _Heartbeat, proc: subprocess.Popen, helper_log: _HelperLog, watch: _FolderWatch,
             lock_fd: int, owned_dir: Optional[str]) -> None:
    heartbeat.stop()
    _end_process(proc)
    helper_log.finish(HELPER_LOG_GRACE)
    watch.close()
    os.close(lock_fd)
    if owned_dir is not None:
        shutil.rmtree(owned_dir, ignore_errors=True)


def _log_problem(file_name: str, reason: str) -> None:
    log.warning("request file %s: %s", file_name, reason)


def _list_requests(ipc_dir: str) -> List[Tuple[int, int, str]]:
    """``(seq, nanos, name)`` of the request files in ``ipc_dir``, in the order
    they are to be taken."""
    found = []
    for name in os.listdir(ipc_dir):
        parsed = parse_request_name(name)
        if parsed is not None:
            found.append((parsed[0], parsed[1], name))
    found.sort()
    return found


def _discard_requests(ipc_dir: str) -> Set[str]:
    """Removes every request file in ``ipc_dir``; the names of those that
    cannot be removed (a folder under the name), each reported once here and
    never handed out."""
    left: Set[str] = set()
    for _, _, name in _list_requests(ipc_dir):
        path = os.path.join(ipc_dir, name)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        except OSError as e:
            left.add(name)
            _log_problem(name, _describe("remove", path, e))
    return left


def _spawn_helper(helper: str, args: List[str], log_file: Any) -> Tuple[subprocess.Popen, _HelperLog]:
    """The started helper, and the reader of its standard error (started)."""
    if log_file is None:
        sink = 2
    elif isinstance(log_file, int):
        sink = log_file
    else:
        sink = log_file.fileno()
    # Neither end is inherited: Popen hands the child a copy of the write end alone.
    read_fd, write_fd = os.pipe() if _WINDOWS else os.pipe2(os.O_CLOEXEC)
    try:
        if _WINDOWS:
            # A process group of its own: the console's Ctrl-C is the plugin's, and a Ctrl-Break to the group ends the helper.
            proc = subprocess.Popen([helper] + args, stdin=subprocess.DEVNULL, stdout=log_file, stderr=write_fd,
                                    close_fds=True, creationflags=subprocess.CREATE_NEW_PROCESS_GROUP)
        else:
            # A session of its own: the terminal's Ctrl-C is the plugin's to handle.
            proc = subprocess.Popen([helper] + args, stdin=subprocess.DEVNULL, stdout=log_file, stderr=write_fd,
                                    close_fds=True, start_new_session=True, restore_signals=True)
    except OSError as e:
        os.close(read_fd)
        raise BridgeError(_describe("exec", helper, e)) from e
    finally:
        os.close(write_fd)
    helper_log = _HelperLog(read_fd, sink)
    try:
        helper_log.start()
    except BaseException:
        os.close(read_fd)
        _end_process(proc)
        raise
    return proc, helper_log


def _wait_for_ready(ipc_dir: str, proc: subprocess.Popen, helper_log: _HelperLog, timeout: float) -> int:
    """The port named by a ready file that names ``proc``'s pid; a ready file
    left by an earlier helper names another pid and is waited past."""
    path = os.path.join(ipc_dir, READY_FILE)
    deadline = time.monotonic() + timeout
    while True:
        try:
            ready = _parse_flat_object(_read_file(path, MAX_SMALL_FILE_BYTES))
            pid, port = _int_member(ready, PID_KEY), _int_member(ready, PORT_KEY)
            if pid == proc.pid and port is not None and 1 <= port <= 65535:
                return port
        except (OSError, ValueError):
            pass
        code = proc.poll()
        if code is not None:
            helper_log.finish(HELPER_LOG_GRACE)
            raise BridgeError(helper_log.quote("{} before it was ready".format(_exit_reason(code))))
        if time.monotonic() >= deadline:
            raise BridgeError(helper_log.quote("no ready file from the helper after {}".format(
                _seconds_text(timeout))))
        time.sleep(0.01)


def _end_process(proc: subprocess.Popen) -> None:
    """Ends ``proc`` (SIGTERM, then SIGKILL after 2 s; on Windows a Ctrl-Break
    to its group, then TerminateProcess) and reaps it."""
    if proc.poll() is not None:
        return
    if _WINDOWS:
        ends = (lambda: proc.send_signal(signal.CTRL_BREAK_EVENT), proc.kill)
        gone = OSError  # no console to send the event through, or gone already
    else:

        def terminate():
            proc.send_signal(signal.SIGTERM)
            proc.send_signal(signal.SIGCONT)  # a stopped helper takes its SIGTERM only once it runs

        ends = (terminate, proc.kill)
        gone = ProcessLookupError
    for end in ends:
        try:
            end()
        except gone:
            pass
        try:
            proc.wait(2.0)
            return
        except subprocess.TimeoutExpired:
            continue
    proc.wait()
