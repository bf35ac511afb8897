# The README's two commands: `make run` and `make test`.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build run test bench clean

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

# Only the benchmarks' result lines: the build's output is shown only when it fails.
bench: configure
	@cmake --build --preset $(PRESET) -j $(JOBS) >$(BUILD_DIR)/bench-build.log 2>&1 || { cat $(BUILD_DIR)/bench-build.log; exit 1; }
	@scripts/bench $(BUILD_DIR)

clean:
	rm -rf build app/dist
