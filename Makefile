# make        builds build/pagebridge
# make test   installs missing tools, builds and runs every test
# make demo   runs the demo
# make fuzz   runs every fuzz target for FUZZ_SECONDS each
# make asan   the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
# make bench  measures the helper against nginx and lighttpd (bench/README.md)
BUILD ?= build
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 30

.PHONY: all build test demo fuzz fuzz-build asan clean deps bench

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j4

asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DPB_SANITIZE=ON"

fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPB_FUZZ=ON -DPB_TESTS=OFF
	cmake --build build-fuzz

fuzz: fuzz-build
	scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

bench: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target pagebridge
	bench/run.sh $(BUILD)

demo: deps build
	scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
