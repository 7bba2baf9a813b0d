#!/usr/bin/env bash
# Runs the load and fault tests and a short pass of every fuzz target, and
# writes what they did and the figures they measured to docs/reliability.md.
#
#   scripts/reliability-report.sh [BUILD_DIR] [FUZZ_BUILD_DIR]    (make reliability-report)
# REPORT_FUZZ_SECONDS sets the time per fuzz target (default 10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
fuzzBuild=${2:-$root/build-fuzz}
seconds=${REPORT_FUZZ_SECONDS:-10}
out=$root/docs/reliability.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "reliability report: load, fault and hardening tests"
if ! "$build/tests/blackbox_tests" --gtest_filter='ReliabilityLoad.*:ReliabilityFaults.*:Hardening.*:SharedLinks.*:Framing.*:ConnectionLimit.*' >"$work/tests.txt" 2>&1; then
  grep -E 'Failure|FAILED' "$work/tests.txt" >&2 || true
  echo "reliability report: a test failed; $out left unchanged" >&2
  exit 1
fi
echo "reliability report: fuzz targets, $seconds s each"
if ! "$root/scripts/fuzz.sh" "$fuzzBuild" "$seconds" >"$work/fuzz.txt" 2>&1; then
  cat "$work/fuzz.txt" >&2
  echo "reliability report: a fuzz target found a fault; $out left unchanged" >&2
  exit 1
fi

fig() { sed -n "s/^\[figure\] $1 = //p" "$work/tests.txt"; }
took() { sed -n "s/^\[       OK \] $1 (\([0-9]*\) ms)$/\1/p" "$work/tests.txt" | awk '{printf "%.1f s", $1 / 1000}'; }
fuzzRows() {
  sed -n 's/^fuzz \([a-z_]*\): \([0-9]*\) inputs in \([0-9]*\) s, peak \([0-9?]*\) MB, no finding$/| `\1` | \2 | \3 s | \4 MB |/p' \
    "$work/fuzz.txt"
}
total=$(sed -n 's/^fuzz [a-z_]*: \([0-9]*\) inputs.*/\1/p' "$work/fuzz.txt" | awk '{s += $1} END {print s + 0}')
targets=$(grep -c '^fuzz ' "$work/fuzz.txt" || true)

cat >"$out" <<EOF
# Reliability

What the helper has been shown to withstand: load, faults around it, and
hostile input. Every figure below was measured by \`make reliability-report\`
(which rewrote this file) on $(date -u +%Y-%m-%d) on a machine with $(nproc) cores;
the same tests run in CI under AddressSanitizer, UndefinedBehaviorSanitizer
and ThreadSanitizer (scaled down by \`PB_RELIABILITY_SCALE\`), and every fuzz
target runs there for 30 s.

The tests are black-box: the real \`pagebridge\` binary on a loopback port, a
shared folder of its own, and a test that plays the plugin (a fresh heartbeat
every 250 ms) and the browser (raw HTTP on sockets). Sources:
\`tests/blackbox/reliability_load_test.cpp\`, \`tests/blackbox/reliability_faults_test.cpp\`,
\`tests/blackbox/hardening_test.cpp\`, \`tests/blackbox/connection_cap_test.cpp\`.

## Load: nothing lost, nothing leaked

| Test | What it does | Figures |
|---|---|---|
| \`ReliabilityLoad.ConcurrentActionsLoseNothingWhileReadersGetWholeAnswers\` | 16 clients send POST /action back to back on keep-alive connections while 2 more read /state (5 kB), the page and a 200 kB file. Then every request file is read: valid JSON, exactly the members \`action\`, \`client\`, \`id\`, \`n\`, the id matching the file name, each (client, n) once, sequence numbers 1..N each once, no \`.tmp\` left, one log line per action. | actions: $(fig load.actions); files: $(fig load.request_files); reads alongside: $(fig load.reads_alongside); rate: $(fig load.actions_per_second) actions/s; $(took ReliabilityLoad.ConcurrentActionsLoseNothingWhileReadersGetWholeAnswers) |
| \`ReliabilityLoad.ThousandsOfOpenConnectionsLeaveRoomForNewOnes\` | Raises the descriptor limit, opens thousands of keep-alive connections (one request each, so each holds a descriptor of the helper), then sends requests on fresh connections and on some held ones; closes them all and waits for the helper's descriptors and threads to return to their resting count. | held: $(fig connections.held_open); $(fig connections.fresh_while_held); afterwards $(fig connections.after); $(took ReliabilityLoad.ThousandsOfOpenConnectionsLeaveRoomForNewOnes) |
| \`ReliabilityLoad.VanishingClientsLeaveNoThreadOrDescriptorBehind\` | Clients leave at every stage: silent, half a request head, half a body, a few kB into a 1 MB render (closed or reset), a few kB into a chunked or close-delimited state, eight pipelined renders never read. Counts /proc/PID/fd and /proc/PID/task before and after. | clients: $(fig vanishing.clients); afterwards $(fig vanishing.after); $(took ReliabilityLoad.VanishingClientsLeaveNoThreadOrDescriptorBehind) |

## Faults survived

| Test | Fault | Figures |
|---|---|---|
| \`ReliabilityFaults.SharedFolderRemovedWhileServing\` | The shared folder is removed while the helper runs. Actions answer 500 "write failed" and log the open error; /state falls back to the starting state; the page is still served; nothing is recreated; the watchdog, no longer finding the heartbeat, ends the helper with status 0 after 10 s. | $(fig faults.folder_removed) |
| \`ReliabilityFaults.FolderWhereTheHelpersFileMustGo\` | Folders stand where the ready and alive files go: the renames are refused with "file exists" and logged, the temporary files removed, the folders untouched, actions still written. (The same refusal for a request file, whose name cannot be foreseen from outside, is a unit test of the atomic write.) | $(fig faults.folder_at_target) |
| \`ReliabilityFaults.StateReplacedWhileBeingRead\` | A plugin renames new versions of state.json (0 to 6 kB, so both sides of the 2 kB buffer) over each other without pause while 4 clients read it: every answer must be exactly one version. | $(fig faults.state_replaced) |
| \`ReliabilityFaults.RendersFolderReplacedByAFile\` | The renders folder becomes a file, a dangling link, a link to itself, or disappears: renders answer 404 or 500 in the plain-text error form, /state is unaffected, and a restored folder is served again. | $(fig faults.renders_replaced) |
| \`ReliabilityFaults.DescriptorsExhaustedUntilAClientLeaves\` | The helper's descriptor limit is cut (prlimit) to leave two free; a third client waits while "http: Accept error: … too many open files; retrying in 5ms" (then 10ms, 20ms, …) is logged, and is answered as soon as one of the first two leaves. | $(fig faults.descriptors_exhausted) |
| \`ReliabilityFaults.StandardErrorClosedServingGoesOn\` | Started with standard error closed (alone, and with standard input and output closed too). | $(fig faults.stderr_closed) |
| \`ReliabilityFaults.StandardErrorReaderGoneEndsAtTheNextLine\` | Standard error is a pipe whose reader leaves during serving: requests that log nothing are served; the next action writes its request file and then, at its log line, the helper dies by SIGPIPE. | $(fig faults.stderr_broken) |

## Hardening: what hostile pages, other local users and careless plugins try

Each row was a fault that got through once; the test now shows it held.

| Test | Attempt | Outcome |
|---|---|---|
| \`Hardening.ActionLineEscapesWhatCouldForgeALine\` | An action whose query holds NEL (U+0085), another C1 control, DEL, U+2028/U+2029 or a bidirectional override or isolate (U+202A–U+202E, U+2066–U+2069), followed by a fake time stamp and action. | The action line shows each as an escape (\`\\u0085\`, \`\\x7f\`, …): one action is one line in any reader. The request file keeps the JSON as written. |
| \`Hardening.LongActionsMakeShortLogLines\` | Queries of 100 kB (plain, needing escapes, cut inside a character) and a 100 kB type. | The action line shows the first 1,024 bytes of the escaped JSON and "…", cut at a character; no log line exceeds 4,096 bytes (what a pipe takes in one piece), so lines never interleave. The request file holds everything. |
| \`Hardening.FailedWritesLeaveNoTemporaryFile\` | Writes fail after their temporary file exists (the file size limit, as on a full disk): request files, and the alive file too. | 500 "write failed" with the reason logged; no \`.tmp\` is left, however many writes fail. |
| \`Hardening.PlantedTemporaryNamesAreNotFollowed\` | Another local user plants a link to a victim file, a dangling link or a FIFO at \`helper-alive.json.tmp\`, or a link at \`helper-ready.json.tmp\` before start. | Nothing is followed: the victim is untouched (a dangling link's target is not created), the planted name is replaced by a file of the helper's own, the alive file goes on counting, no write fails. |
| \`Hardening.RebindingHostIsRefusedOnEveryRoute\` | A page on a rebound name (\`Host: evil.example\`) asks for the page, \`.env\`, listings, renders, /state, /action and paths that routing would redirect. | 403 "host not allowed" on every route, before routing; no request file. \`localhost\`, names under \`.localhost\`, IP literals and HTTP/1.0 without Host are served. |
| \`Hardening.RendersAreSandboxed\` | An SVG and an extension-less HTML render holding script, asked for directly; ranges, 304, 416, listings, 404 and the file handler's redirects. | Every answer under /renders/ carries \`Content-Security-Policy: sandbox\`; the page's own files do not. |
| \`Hardening.NamesTooLongForTheFileSystemAreNotFound\` | \`GET /\` and 300 letters, a 5 kB path, a 300-letter render name. | 404 "404 page not found", not 500. |
| \`Hardening.UnusableHeartbeatIsReportedOncePerReason\` | The plugin writes \`ts_ms\` as a float, then as a string, a time in the future, a 70 kB heartbeat, removes the file, writes half of one, with valid heartbeats in between. | \`heartbeat.json unusable: REASON\` once per change of reason (\`"ts_ms" is not an integer\`, \`"ts_ms" is in the future\`, \`too large\`, \`not valid JSON: …\`), \`heartbeat.json usable again\` when it is; nothing for the missing file; the watchdog's decisions unchanged. A heartbeat over 64 KiB is not read at all (unit test \`ReadHeartbeat.HugeFileIsNotRead\`: a sparse 1 GiB file costs no memory). |
| \`SharedLinks.OnlyTheHelpersOwnLinksAreFollowed\` | Another local user's link (run as root, the link \`lchown\`ed to uid 65534) at \`state.json\`, \`renders/NAME\`, \`renders\` itself, a folder in \`renders\` or \`heartbeat.json\`, pointing at a file only the plugin's user may read; then the same links owned by the helper's user. | Another user's link is not followed: /state answers the starting state, the render 404 (a conditional request too), \`heartbeat.json unusable: a link owned by another user\` is logged once. The helper's own links are followed. Without a link the check costs no system call (strace of one /state and one render: 10 calls each on the serving thread, before and after); a link of the helper's own costs 7 more for /state and 11 more for a render. Unit test \`OpenInSharedFolder.FollowsOnlyOurOwnLinks\` adds relative, dangling and nested links and a shared folder reached through another user's link. |
| \`SharedLinks.SharedFolderOpenToOthersIsReported\` | Shared folders of mode 0777, 01777, 0770, 0700, 0755, and one of mode 0700 owned by another user. | Right after the start-up line: \`shared folder PATH is open to other users (owner UID, mode 0NNN)\` for the writable ones and the other user's; nothing for 0700 and 0755. |
| \`Framing.PageAnswersForbidForeignFramesAndNothingElseChanges\` | The page, a file, a range, 304, 416, a listing, the handler's redirects and 404 on the wire; then /state, /action (202, 405), renders, the 403 Host refusal, 400 and 431. | Every page answer carries \`Content-Security-Policy: frame-ancestors 'self'\` and \`X-Frame-Options: SAMEORIGIN\` once; the others carry neither, byte for byte as before. In Chromium (\`browser_demo\`) a page of another origin that frames the page gets an empty frame, and the browser logs the refused \`frame-ancestors\`; the page framed by its own origin shows. |
| \`ConnectionLimit.IdleConnectionsBeyondTheLimitDoNotStopTheHelper\` | Another local user holds 100 connections, each having sent one byte of a request head (reopened every 100 ms when closed), against a helper started under a limit of 64 descriptors, soft and hard, for 12 s. | Connections take the limit less 32 descriptors; at that cap the one that has waited longest for a complete head is closed. The alive file kept counting, the heartbeat stayed readable, the page, \`/state\` and \`/action\` answered every round: $(fig cap.served); $(fig cap.closed), the line \`connection limit 32 reached: closed M idle connections\` at most once a second. |
| \`Hardening.StalledStreamsHoldNoCopyOfTheState\` (in \`tests/blackbox/state_stream_test.cpp\`) | 100 live-state streams that never read (a 4 kB receive window) while a 1 MB \`state.json\` is replaced 300 times, 100 more opened one by one as it changes (so each stalls at another version), and a stream that reads, coming back when closed as \`EventSource\` does. Each stalled stream used to hold its own copy of the event (100 streams: 159 MB). | Each state is encoded once and every stream's output shares those bytes; a stream holds at most the state it is sending and the newest, and is closed, its unsent bytes dropped, when it is still sending one older than the one before the newest; so at most three states are held. Resident memory stays under 4 times the state plus the idle figure: $(fig streams.stalled_memory). |

## Memory per connection

Connections are capped at the descriptor limit less 32 (the helper raises its
soft limit to the hard one at start), and unfinished request heads share one
budget, so what connections hold is bounded:

- **A connection waiting for a request** holds no buffer: 0.5 KiB each
  (5,000 idle connections: 3.8 MiB resident against 1.4 MiB with none).
  One byte of a head makes it 4.9 KiB.
- **One unfinished head** holds its input (a buffer doubled as bytes come, up
  to 2 MiB for a head at the 1 MiB limit, of which at most 1.03 MiB is ever
  written) and what the parser has taken of its fields: about 64 bytes per
  field besides the field's text. A head of 1 MiB of empty fields (260,000 of
  them) thus holds about 17 MiB (one such head: 18.4 MiB resident).
- **All unfinished heads together** hold at most 64 MiB by that count (the
  buffers' full size and the parser's storage); past it the head that has
  waited longest is closed. A head may pass the budget by what one read
  brings before it is checked.
- **Answers** are not part of the budget: a connection holds at most 256 KiB of
  pipelined answers before it stops reading, plus the answer being made (files
  go out by sendfile and hold a descriptor; a listing is built whole: 6.8 MB for
  100,000 renders). Streams hold what the state stream keeps per stream.

Measured by hand: resident memory of the helper (1.4 MiB at rest) with 100
connections that each sent a head without its blank line, under a limit of
20,000 descriptors, before the cap and with it:

| 100 unfinished heads of | Before: open, resident | Now: open, resident |
|---|---|---|
| one line, 1,040,019 bytes | 100, 102.9 MiB | 63, 66.4 MiB |
| one line, 1,052,671 bytes (at the head limit) | 100, 106.1 MiB | 31, 35.8 MiB |
| 260,000 empty fields, 1,040,016 bytes | 100, 1,693 MiB | 3, 60.8 MiB |

## Hostile input: fuzz targets

Each parser of outside bytes has a libFuzzer target (\`tests/fuzz/NAME_fuzz.cpp\`,
seeds in \`tests/fuzz/corpus/NAME/\`; the plugin kit's two in
\`kit/cpp/fuzz/\`) that checks invariants, not only the absence of
crashes, under AddressSanitizer and UndefinedBehaviorSanitizer:

| Target | Invariants checked |
|---|---|
| \`request_parser\` | a request, a wish for more, or one fixed refusal; split feeding agrees with whole feeding; the head alone parses the same; a parsed path is the decoded target |
| \`chunked_body\` | whole, byte-by-byte and split decoding agree; any data cut into chunks decodes back to itself and stops at the body's end |
| \`router_path\` | a cleaned path is rooted with no empty, "." or ".." segment and is its own clean form; escaping round-trips through decoding; cleaning commutes with escaping; handlers see clean paths; redirects end after at most two steps |
| \`static_path\` | a mapped file stays below the root with no "." or ".." element; only NUL and invalid UTF-8 are refused; a listing href decodes back to its name |
| \`query\` | decoded pairs re-encode to a query that decodes to the same pairs; pairs are cut only at "&" |
| \`range\` | every accepted range lies inside the file; the answer's shape matches its status |
| \`http_date\` | a parsed date formats back to the same second; any representable second round-trips |
| \`heartbeat\` | validity, members and decoded time agree with an independent recursive-descent grammar check; the age's sign is exact |
| \`command_line\` | a run re-parses the same from its canonical form; help is the usage alone; errors are a known message, the usage and status 2; port numbers agree with a plain decimal reading |
| \`json_writer\` | the output is always valid UTF-8 and valid JSON (checked by a strict reader of its own) and decodes back to the input with invalid bytes replaced |
| \`host\` | letters count without case; no name under an outside domain passes |
| \`sniff\` | looks at no more than 512 bytes; binary bytes never become text without a signature |
| \`kit_json\` | the kit's JSON parser yields valid UTF-8, and reads back whatever the helper writes |
| \`kit_request_name\` | a request file name parses only in its exact form |

Inputs tried in this report's short pass ($seconds s per target; CI runs 30 s each):

| Target | Inputs | Time | Peak memory |
|---|---|---|---|
$(fuzzRows)

$targets targets, $total inputs, no finding.
EOF
echo "reliability report: wrote $out"
