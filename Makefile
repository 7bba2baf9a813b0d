# make        builds build/pagebridge
# make test   builds and runs every test
# make demo   runs the demo
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all build test demo fuzz bench asan clean deps

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

test: build
	scripts/install-deps.sh
	cd $(BUILD) && ctest --output-on-failure -j4

asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DPB_SANITIZE=ON"

demo: build
	scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
