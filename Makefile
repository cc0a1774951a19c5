# make run  : installs what is missing, builds, runs the gateway in ./run
# make test : installs what is missing, builds, runs every test (CTest, then the end-to-end suite)
BUILD_DIR ?= build
BUILD_TYPE ?= Release
WITH_BENCH ?= OFF
JOBS ?= $(shell nproc)
ABS_BUILD := $(abspath $(BUILD_DIR))

.PHONY: all setup configure build test unit e2e bench run clean

all: build

setup:
	./scripts/setup

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVELTRAXON_BUILD_BENCH=$(WITH_BENCH)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

unit: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

e2e: build
	cd tests && VELTRAXON_BUILD=$(ABS_BUILD) node --test --test-concurrency=1 e2e/

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	cd tests && VELTRAXON_BUILD=$(ABS_BUILD) node --test --test-concurrency=1 e2e/

bench: WITH_BENCH := ON
bench: build
	./bench/run $(ABS_BUILD)

run: build
	@if [ ! -x $(BUILD_DIR)/gateway/veltraxon_gateway ]; then \
	  echo "make run: the gateway is not built yet (no $(BUILD_DIR)/gateway/veltraxon_gateway)"; exit 1; fi
	mkdir -p run
	cd run && exec $(ABS_BUILD)/gateway/veltraxon_gateway

clean:
	rm -rf $(BUILD_DIR)
