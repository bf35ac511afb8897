# The README's two commands: `make run` and `make test`.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

# The sanitizer tree (AddressSanitizer + UndefinedBehaviorSanitizer, clang) builds the unit tests and
# the fuzzers; it embeds the app/dist that the normal build made.
SANITIZER_DIR := build/asan
FUZZ_RUNS ?= 1000000

.PHONY: all bootstrap configure build run test sanitize fuzz bench clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@scripts/run-app $(BUILD_DIR)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)
	@$(MAKE) --no-print-directory sanitize

# The unit suite one case per process, then the whole unit binary in one process (faults between
# cases show only there), then each fuzzer for a short fixed number of executions.
sanitize: build
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)
	@echo "Sanitizer build: every unit case in one process"
	@ASAN_OPTIONS=detect_leaks=1 $(SANITIZER_DIR)/bin/lumora_unit_tests --gtest_brief=1
	@echo "Sanitizer build: short fuzz runs"
	@ctest --test-dir $(SANITIZER_DIR) -L fuzz -j $(JOBS) --output-on-failure

fuzz: build
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS) --target fuzzers
	@scripts/fuzz $(SANITIZER_DIR) $(FUZZ_RUNS) $(JOBS)

# Only the benchmarks' result lines: the build's output is shown only when it fails.
bench: configure
	@cmake --build --preset $(PRESET) -j $(JOBS) >$(BUILD_DIR)/bench-build.log 2>&1 || { cat $(BUILD_DIR)/bench-build.log; exit 1; }
	@scripts/bench $(BUILD_DIR)

clean:
	rm -rf build app/dist
