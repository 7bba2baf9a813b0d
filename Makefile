# make        builds build/pagebridge
# make test   installs missing tools, builds and runs every test
# make demo   builds the helper, the C++ kit and the sample plugin (no test), runs the demo
# make dist   dist/pagebridge (stripped, static) and dist/pagebridge.sha256
# make test-plain-io   the black-box suite again with PAGEBRIDGE_IO=plain
# make test-asio-io    the black-box suite again with PAGEBRIDGE_IO=asio
# make test-portable   the portable build (POSIX.1-2008 + Asio, PB_PORTABLE=ON) in
#                      build-portable: its symbol check, then every test but
#                      those of Linux-only features (tests/linux-only-tests.txt)
# make windows         the helper (pagebridge.exe), the C++ kit, sample-plugin.exe,
#                      the base and its unit tests as Windows programs, in build-windows/
# make demo-windows    the demo with sample-plugin.exe and pagebridge.exe under Wine
# make test-windows    under Wine: those unit tests, the black-box suite against
#                      pagebridge.exe (but for tests/windows-skips.txt) and the
#                      browser test against sample-plugin.exe
# make fuzz   runs every fuzz target for FUZZ_SECONDS each
# make asan   the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
# make tsan   the tests that run threads under ThreadSanitizer
# make reliability-report   load, fault and fuzz figures into docs/reliability.md
# make check-layering   names every file that calls the system outside the base and the driver seams
# make bench  measures the helper against nginx and lighttpd, and action round
#             trips through the sample plugin (bench/README.md)
BUILD ?= build
WINDOWS_BUILD ?= build-windows
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 30

# Tests that run threads: the event loops (epoll and Asio) with streams woken from another
# thread, the concurrent action test, the periodic tasks, the log, the black-box
# tests of the server, the live state feed and its streams (the helper binary
# itself is built with the sanitizer), the files held in memory and their freshness
# against writers, the C++ kit's bridge, heartbeat thread and request watch, and
# the base's folder watches.
TSAN_TESTS = ^(EventLoop|AsioLoop|HandleAction\.Concurrent|KeepWritingAlive|PeriodicTicker|Logf|HttpWire|BusyRounds|ReliabilityLoad|ReliabilityFaults|StateFeed|StateStream|InotifyStateWatch|FolderWatch|Bridge|RequestWatch|HeldFilesTest|HeldFilesWatchTest|Freshness)\.|^Heartbeat\.Writer

.PHONY: all build check-layering test test-plain-io test-asio-io test-portable windows test-windows windows-deps demo demo-windows dist fuzz fuzz-build asan tsan clean deps bench reliability-report

all: build

check-layering:
	@scripts/check-layering.sh

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j4

# The default (io_uring where the kernel has it) runs in `make test`; this runs
# every black-box test again with the plain calls, so both give the same answers.
test-plain-io: build
	cd $(BUILD) && PAGEBRIDGE_IO=plain ctest --output-on-failure -j4 -L blackbox

# The same again on the portable driver (Asio), which must answer alike.
test-asio-io: build
	cd $(BUILD) && PAGEBRIDGE_IO=asio ctest --output-on-failure -j4 -L blackbox

# What a Mac compiles, built and tested here: no Linux-only call in its own
# objects (scripts/check-portable-symbols.sh), and the tests pass but for the
# Linux-only features', skipped by name from one list.
PORTABLE_SKIP = $(shell sed -e '/^\#/d' -e 's/ *\#.*//' -e '/^$$/d' tests/linux-only-tests.txt | paste -sd'|')
test-portable: deps
	cmake -S . -B build-portable -G Ninja -DPB_PORTABLE=ON $(CMAKE_FLAGS)
	cmake --build build-portable
	scripts/check-portable-symbols.sh build-portable
	cd build-portable && ctest --output-on-failure -j4 -E '$(PORTABLE_SKIP)'

windows-deps:
	@scripts/install-windows-deps.sh

$(WINDOWS_BUILD)/build.ninja:
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake

# Cross-built with MinGW-w64: the helper, the C++ kit and the sample plugin,
# the base and its unit tests.
windows: windows-deps $(WINDOWS_BUILD)/build.ninja
	cmake --build $(WINDOWS_BUILD)

# The demo's Windows programs under Wine; the address it prints answers from Linux.
demo-windows: windows-deps $(WINDOWS_BUILD)/build.ninja
	cmake --build $(WINDOWS_BUILD) --target pagebridge sample-plugin
	scripts/demo-windows.sh $(WINDOWS_BUILD)

# Under Wine, in a prefix of its own under $(WINDOWS_BUILD) (scripts/wine-run.sh):
# the unit tests (those that do not run on Windows are named in
# tests/windows/posix-only.txt), then the black-box suite, a Linux program,
# against pagebridge.exe started through start-helper.exe (but for the tests of
# what Windows does not have, named with their reasons in
# tests/windows-skips.txt), then the browser test against sample-plugin.exe.
WINDOWS_SKIP = $(shell sed -e '/^\#/d' -e 's/ *\#.*//' -e '/^$$/d' tests/windows-skips.txt | paste -sd'|')
# Wine's calls cost many times Linux's: the load tests' counts are cut as for
# the sanitizers.
WINDOWS_HELPER = PB_HELPER=$(CURDIR)/$(WINDOWS_BUILD)/pagebridge.exe \
  PB_HELPER_LAUNCHER="$(CURDIR)/scripts/wine-run.sh $(CURDIR)/$(WINDOWS_BUILD)/tests/windows/start-helper.exe" \
  PB_RELIABILITY_SCALE=20
test-windows: deps windows $(BUILD)/build.ninja
	cd $(WINDOWS_BUILD) && ctest --output-on-failure
	cmake --build $(BUILD) --target blackbox_tests
	cd $(BUILD) && $(WINDOWS_HELPER) ctest --output-on-failure -j2 -L blackbox -E '$(WINDOWS_SKIP)'
	tests/browser/run.sh $(WINDOWS_BUILD) --windows

asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPB_SANITIZE=ON
	cmake --build build-asan
	scripts/sanitized-ctest.sh build-asan

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPB_TSAN=ON
	cmake --build build-tsan --target unit_tests blackbox_tests kit_tests
	scripts/sanitized-ctest.sh build-tsan -R '$(TSAN_TESTS)'

fuzz-build:
	scripts/install-fuzz-deps.sh
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPB_FUZZ=ON -DPB_TESTS=OFF
	cmake --build build-fuzz

fuzz: fuzz-build
	scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

bench: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target pagebridge sample-plugin
	bench/run.sh $(BUILD)

reliability-report: deps $(BUILD)/build.ninja fuzz-build
	cmake --build $(BUILD) --target blackbox_tests
	scripts/reliability-report.sh $(BUILD) build-fuzz

demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target pagebridge sample-plugin
	scripts/demo.sh $(BUILD)

# The binary to ship beside a plugin: static, stripped, with its checksum.
dist: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target pagebridge
	mkdir -p dist
	strip --strip-all -o dist/pagebridge $(BUILD)/pagebridge
	cd dist && sha256sum pagebridge > pagebridge.sha256
	@cat dist/pagebridge.sha256

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD) build-asan build-tsan build-fuzz build-portable dist
