#!/usr/bin/env bash
# The layering rule: every system call of the helper, the C++ kit and the
# sample plugin goes through the base (base/) or through the HTTP driver's
# seams. Fails naming each file and line, outside those, that includes a system
# header or uses a Linux-only flag or path that the portable build's symbol
# check cannot see. Scanned: main.cpp, src/, kit/cpp/src, kit/cpp/include,
# examples/ and base/ (tests/ and bench/ are not under the rule). In base/ the
# rule goes by folder: base/include and base/src/*.cpp include no system
# header, base/src/{posix,linux,portable,windows}/ may; only base/src/linux/
# may use the Linux-only flags and paths.
set -euo pipefail
cd "$(dirname "$0")/.."

# The driver seams, which make the socket and event calls for the event loops.
# One line each: a path pattern (a shell glob), then why it may call the system.
SEAMS='
src/front/http/event_loop.*    the epoll event loop: readiness waits and wake-ups
src/front/http/io_ring.*       io_uring: a round of receives and sends in one call
src/front/http/readiness.*     what epoll reports, as the loops read it
src/front/http/submitter.*     the loops socket calls, one by one or through io_uring
src/front/http/socket_calls.*  accept, receive, send and sendfile on a connection
src/front/http/socket_pieces.* an output queue as the pieces of one gathered send
src/front/http/listener.*      the listening socket on 127.0.0.1
src/front/http/listener_*      the listening socket, its Linux body, its portable one and its Windows one
src/front/http/asio_*          the portable driver on Asio, and Asio compiled once
'

# System headers: POSIX, Linux and glibc, BSD and macOS, Windows. The C headers
# in their .h form are here too (POSIX widens them): the C++ <c...> forms pass.
# Any header under these folders is one as well.
SYSTEM_FOLDERS='sys netinet arpa linux asm bits gnu net mach dispatch os liburing CoreFoundation CoreServices'
SYSTEM_HEADERS='
aio.h alloca.h byteswap.h cpio.h dirent.h dlfcn.h elf.h endian.h err.h errno.h error.h execinfo.h
fcntl.h features.h fmtmsg.h fnmatch.h ftw.h glob.h grp.h iconv.h ifaddrs.h langinfo.h libgen.h
libproc.h limits.h link.h liburing.h locale.h malloc.h mntent.h monetary.h mqueue.h ndbm.h netdb.h
nl_types.h paths.h poll.h pthread.h pty.h pwd.h regex.h resolv.h sched.h search.h semaphore.h
setjmp.h shadow.h signal.h spawn.h stdio.h stdlib.h string.h strings.h stropts.h syslog.h tar.h
termios.h time.h trace.h ulimit.h unistd.h utime.h utmp.h utmpx.h wait.h wordexp.h xlocale.h
aclapi.h afunix.h conio.h direct.h fileapi.h handleapi.h io.h iphlpapi.h knownfolders.h mstcpip.h
mswsock.h ntdef.h objbase.h process.h processthreadsapi.h sddl.h shellapi.h shlobj.h synchapi.h
tchar.h userenv.h winbase.h windef.h windows.h winerror.h winioctl.h winnt.h winsock.h winsock2.h
winternl.h ws2def.h ws2ipdef.h ws2tcpip.h
'

# Flags, clocks and paths that only Linux has, which leave no symbol for the portable
# build's nm check to find.
LINUX_ONLY='MSG_NOSIGNAL O_TMPFILE O_PATH /proc/ SOCK_CLOEXEC SOCK_NONBLOCK CLOCK_REALTIME_COARSE CLOCK_MONOTONIC_COARSE CLOCK_BOOTTIME'

# Every C++ file under the rule, tracked or new (a file not yet added is checked too).
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
  main.cpp src kit/cpp/src kit/cpp/include examples base | grep -E '\.(cpp|cc|h|hpp)$' | sort -u)

is_seam() {
  local f=$1 pattern
  while read -r pattern _; do
    [ -n "$pattern" ] || continue
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    [[ $f == $pattern ]] && return 0
  done <<<"$SEAMS"
  return 1
}

checked=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue  # removed from the work tree, not yet from the index
  if is_seam "$f"; then
    # A seam's portable body is what a Mac compiles: none of Linux's own flags or paths.
    [[ $f == src/*_portable.* ]] && checked+=("flags:$f")
    continue
  fi
  case $f in
    base/src/linux/* | base/src/windows/*) ;;        # may include and use everything of their system
    base/src/posix/* | base/src/portable/*) checked+=("flags:$f") ;;  # may include, not use Linux's own
    *) checked+=("all:$f") ;;
  esac
done

found=$(
  SYSTEM_FOLDERS=$SYSTEM_FOLDERS SYSTEM_HEADERS=$SYSTEM_HEADERS LINUX_ONLY=$LINUX_ONLY \
    perl -e '
    my %header = map { lc($_) => 1 } split " ", $ENV{SYSTEM_HEADERS};
    my %folder = map { lc($_) => 1 } split " ", $ENV{SYSTEM_FOLDERS};
    my @flags = split " ", $ENV{LINUX_ONLY};
    for my $item (@ARGV) {
      my ($what, $file) = split /:/, $item, 2;
      open(my $in, "<", $file) or die "$file: $!\n";
      while (my $line = <$in>) {
        if ($what eq "all" && $line =~ /^\s*#\s*include\s*[<"]([^>"]+)[>"]/) {
          my $included = $1;
          my $name = lc $included;
          my ($top) = $name =~ m{^([^/]+)/};
          if ($header{$name} || (defined $top && $folder{$top})) {
            print "$file:$.: includes <$included>, a system header\n";
          }
        }
        # A line comment only talks about the flag; a string or the code uses it.
        my $code = $line;
        $code = $1 if $line =~ m{^((?:[^"/]|"(?:[^"\\]|\\.)*"|/(?!/))*)//};
        for my $flag (@flags) {
          my $re = $flag =~ /^\w/ ? qr/\b\Q$flag\E\b/ : qr/\Q$flag\E/;
          print "$file:$.: uses $flag, which only Linux has\n" if $code =~ $re;
        }
      }
    }' "${checked[@]}"
)

if [ -n "$found" ]; then
  echo "These files call the system outside the base's system folders and the driver seams"
  echo "(move the call into base/, or list a new driver seam in scripts/check-layering.sh):"
  echo "$found"
  exit 1
fi
echo "layering: no file outside the base's system folders and the driver seams includes a system header or uses a Linux-only flag"
