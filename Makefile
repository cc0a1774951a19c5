# make run   : installs what the gateway needs, builds only the gateway, runs it in ./run
# make stage : installs what the two programs need, builds the gateway and the desktop program
#              into $(BUILD_DIR)/stage (start the desktop program there)
# make test  : installs everything, builds everything, runs every test (CTest, end-to-end, then the
#              sanitized tests under ThreadSanitizer: make tsan)
# make tsan  : builds the ward, fleet, listener, transport, Herald and app test programs with ThreadSanitizer in
#              $(BUILD_DIR)/tsan and runs them; any report fails them
# make sanitize : the same with AddressSanitizer and UndefinedBehaviorSanitizer, in $(BUILD_DIR)/asan
BUILD_DIR ?= build
BUILD_TYPE ?= Release
WITH_BENCH ?= OFF
JOBS ?= $(shell nproc)
ABS_BUILD := $(abspath $(BUILD_DIR))
GATEWAY := $(BUILD_DIR)/gateway/veltraxon_gateway
# A build folder made by `make run` or `make stage` leaves the tests out; the targets that need
# them switch them on.
CONFIGURE := cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
FIRST_BUILD_NOTE := the first build compiles the gateway with its libraries and takes several minutes; later builds only what changed
# A sanitized tree of its own: every library the sanitized test programs link is built once,
# instrumented, and only those programs and their libraries are built (cmake/VeltraxonSanitize.cmake).
define sanitized_tests
	cmake -S . -B $(BUILD_DIR)/$(1) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRAXON_SANITIZE=$(2) \
	  -DVELTRAXON_BUILD_TESTS=ON -DVELTRAXON_BUILD_DESKTOP=OFF -DVELTRAXON_BUILD_BENCH=OFF
	cmake --build $(BUILD_DIR)/$(1) -j $(JOBS) --target veltraxon_sanitized_tests
	ctest --test-dir $(BUILD_DIR)/$(1) -L sanitized --output-on-failure -j $(JOBS)
endef
FIRST_STAGE_NOTE := the first build compiles the gateway, its libraries and the desktop program and takes several minutes; later builds only what changed

.PHONY: all setup configure build test unit e2e tsan sanitize bench run stage clean

all: build

setup:
	./scripts/setup test

configure: setup
	$(CONFIGURE) -DVELTRAXON_BUILD_TESTS=ON -DVELTRAXON_BUILD_DESKTOP=ON -DVELTRAXON_BUILD_BENCH=$(WITH_BENCH)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# CTest names the tests it skipped but not why: its JUnit report keeps their output, and the
# reasons are printed from it after the run, whatever its outcome.
CTEST_REPORT := ctest-results.xml
CTEST_RUN := rm -f $(BUILD_DIR)/$(CTEST_REPORT); \
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --output-junit $(CTEST_REPORT); \
	status=$$?; ./scripts/ctest-skip-reasons $(BUILD_DIR)/$(CTEST_REPORT); exit $$status

unit: build
	@$(CTEST_RUN)

e2e: build
	cd tests && VELTRAXON_BUILD=$(ABS_BUILD) node --test --test-concurrency=1 e2e/

# The benchmarks are built (not run) with the tests, so that a change that breaks one is seen.
test: WITH_BENCH := ON
test: build
	@$(CTEST_RUN)
	cd tests && VELTRAXON_BUILD=$(ABS_BUILD) node --test --test-concurrency=1 e2e/
	$(call sanitized_tests,tsan,thread)

tsan: setup
	$(call sanitized_tests,tsan,thread)

sanitize: setup
	$(call sanitized_tests,asan,address)

bench: WITH_BENCH := ON
bench: build
	./bench/run $(ABS_BUILD)

run:
	@if [ ! -x $(GATEWAY) ]; then echo "make run: $(FIRST_BUILD_NOTE)."; fi
	./scripts/setup run
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  echo "$(CONFIGURE) -DVELTRAXON_BUILD_TESTS=OFF -DVELTRAXON_BUILD_DESKTOP=OFF -DVELTRAXON_BUILD_BENCH=OFF"; \
	  $(CONFIGURE) -DVELTRAXON_BUILD_TESTS=OFF -DVELTRAXON_BUILD_DESKTOP=OFF -DVELTRAXON_BUILD_BENCH=OFF; \
	fi
	cmake --build $(BUILD_DIR) -j $(JOBS) --target veltraxon_gateway
	mkdir -p run
	@echo "cd run && $(ABS_BUILD)/gateway/veltraxon_gateway    # Ctrl-C stops it"
	@# Ctrl-C ends the gateway, and the shell then ends as a stop asked for, not as a failure.
	@cd run && trap 'exit 0' INT && $(ABS_BUILD)/gateway/veltraxon_gateway

stage:
	@if [ ! -x $(BUILD_DIR)/stage/veltraxon-desktop ]; then echo "make stage: $(FIRST_STAGE_NOTE)."; fi
	./scripts/setup desktop
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  echo "$(CONFIGURE) -DVELTRAXON_BUILD_TESTS=OFF -DVELTRAXON_BUILD_DESKTOP=ON -DVELTRAXON_BUILD_BENCH=OFF"; \
	  $(CONFIGURE) -DVELTRAXON_BUILD_TESTS=OFF -DVELTRAXON_BUILD_DESKTOP=ON -DVELTRAXON_BUILD_BENCH=OFF; \
	else \
	  cmake -S . -B $(BUILD_DIR) -DVELTRAXON_BUILD_DESKTOP=ON; \
	fi
	cmake --build $(BUILD_DIR) -j $(JOBS) --target veltraxon_stage
	@echo "make stage: start the desktop program with $(BUILD_DIR)/stage/veltraxon-desktop"

clean:
	rm -rf $(BUILD_DIR)
