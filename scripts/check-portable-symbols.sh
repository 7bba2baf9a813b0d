#!/usr/bin/env bash
# Checks that the portable build calls nothing but POSIX.1-2008 and ISO C: the
# undefined symbols (nm -u) of the build's own objects (the helper's library
# and main, the base, the C++ kit's library, the sample plugin; Asio's one
# object, asio_impl.cpp.o, aside) must each be in scripts/posix-2008-symbols.txt
# (POSIX.1-2008's and ISO C's names, and the few beyond them each with its reason
# after a '#') or belong to the compiler's runtime (below). g++ defines _GNU_SOURCE, so the
# compiler lets Linux's own calls (epoll_wait, inotify_init1, accept4, pipe2,
# sendfile, getrandom, syscall, strerrordesc_np, ...) through; this names each
# one with the object it is in, and fails. Flags and paths the symbols cannot
# show (MSG_NOSIGNAL, O_PATH, /proc) are the layering check's to catch.
#
#   check-portable-symbols.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check-portable-symbols.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
allowed=$here/posix-2008-symbols.txt
[ -d "$build" ] || { echo "check-portable-symbols: no build folder $build" >&2; exit 2; }

# The objects, by target; each must have been built.
dirs=(
  "CMakeFiles/pagebridge_core.dir"
  "CMakeFiles/pagebridge.dir"
  "base/CMakeFiles/pagebridge_base.dir"
  "kit/cpp/CMakeFiles/pagebridge_kit.dir"
  "examples/CMakeFiles/sample-plugin.dir"
)
objects=()
for d in "${dirs[@]}"; do
  found=$(find "$build/$d" -name '*.o' ! -name 'asio_impl.cpp.o' 2>/dev/null | LC_ALL=C sort)
  [ -n "$found" ] || { echo "check-portable-symbols: no objects in $build/$d (build it first)" >&2; exit 2; }
  while IFS= read -r o; do objects+=("$o"); done <<<"$found"
done

# Mach-O names carry one more leading underscore than ELF ones.
strip_prefix=
[ "$(uname -s)" = Darwin ] && strip_prefix=_

# What the compiler and its runtime bring, whatever the program calls; these
# are not the system's interface:
#   _Z*                      C++ names (the standard library's and the program's own)
#   __cxa_* __gxx_personality_v0 __dynamic_cast _Unwind_*   C++ exceptions, statics, RTTI
#   __stack_chk_*            the stack protector
#   __errno_location __error errno as glibc and macOS spell it
#   __assert_fail            what assert() expands to
#   __dso_handle _GLOBAL_OFFSET_TABLE_ __tls_get_addr   the linker's and loader's
#   __libc_single_threaded __pthread_key_create   libstdc++'s checks for threads
#   pthread_cond_clockwait   libstdc++'s condition_variable waits on the steady clock with it
#   __udivti3 __divmodti4 ...   libgcc's arithmetic helpers
#   stdin stdout stderr environ   ISO C's and POSIX's objects, not functions
runtime='^(_Z.*|__cxa_.*|__gxx_personality_v0|__dynamic_cast|_Unwind_.*|__stack_chk_(fail|guard)|__errno_location|__error|__assert_fail|__dso_handle|_GLOBAL_OFFSET_TABLE_|__tls_get_addr|__libc_single_threaded|__pthread_key_create|pthread_cond_clockwait|__u?(div|mod|divmod|mul)[sdt]i[34]|__(popcount|clz|ctz)[sdt]i2|stdin|stdout|stderr|environ)$'

# glibc's own names for standard functions: the C23/C99 forms of the scanf and
# strto* families, the fortified _chk forms, the POSIX forms chosen under
# _GNU_SOURCE, older glibc's stat wrappers and the large-file forms of 32-bit
# systems. Each is checked as the function it stands for.
standard='
  sub(/^__isoc(99|23)_/, "", s)
  if (s == "__xpg_strerror_r") s = "strerror_r"
  else if (s == "__xpg_basename") s = "basename"
  else if (s == "__xpg_sigpause") s = "sigpause"
  else if (s == "__sigsetjmp") s = "sigsetjmp"
  else if (s ~ /^__open(64)?_2$/) s = "open"
  else if (s ~ /^__openat(64)?_2$/) s = "openat"
  else if (s ~ /^__fxstat(64)?$/) s = "fstat"
  else if (s ~ /^__xstat(64)?$/) s = "stat"
  else if (s ~ /^__lxstat(64)?$/) s = "lstat"
  else if (s ~ /^__fxstatat(64)?$/) s = "fstatat"
  else if (s ~ /^__.*_chk$/) s = substr(s, 3, length(s) - 6)
  if (!(s in ok) && s ~ /64$/ && (substr(s, 1, length(s) - 2) in ok)) s = substr(s, 1, length(s) - 2)
'

# One nm for all: each line "OBJECT: U SYMBOL".
nm -A -u "${objects[@]}" | awk -v build="$build/" '{
  o = $1
  sub(/:$/, "", o)
  if (index(o, build) == 1) o = substr(o, length(build) + 1)
  print o, $NF
}' | awk -v runtime="$runtime" -v prefix="$strip_prefix" '
  NR == FNR { if ($1 !~ /^#/) ok[$1] = 1; next }
  {
    s = $2
    sub(/@.*/, "", s)
    if (prefix != "" && substr(s, 1, 1) == prefix) s = substr(s, 2)
    if (s ~ runtime) next
    name = s
    '"$standard"'
    if (!(s in ok) && !seen[$1 " " name]++) { print $1 ": " name; bad++ }
  }
  END {
    if (bad) {
      fflush()
      printf "check-portable-symbols: %d call(s) outside POSIX.1-2008 and ISO C (scripts/posix-2008-symbols.txt)\n", bad > "/dev/stderr"
      exit 1
    }
  }' "$allowed" -
echo "check-portable-symbols: ${#objects[@]} objects call POSIX.1-2008 and ISO C only"
