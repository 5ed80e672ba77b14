# Everyday commands.  Each target installs the Debian packages it needs
# (as root; otherwise it prints the apt-get line), configures and builds.
BUILD    ?= build
GENERATOR ?= Ninja
CMAKE_ARGS ?=
# CI builds with warnings as errors.
WERROR   ?= $(if $(CI),ON,OFF)
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build demo test deps clean bench

all: build

deps:
	@scripts/install-deps.sh build test

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_STORAGE_WERROR=$(WERROR) $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/examples/zel-storage-demo

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Benchmarks: an optimised build of its own, against the simulator.
# BENCH_ARGS passes Google Benchmark flags, e.g. --benchmark_min_time=0.01.
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=

$(BENCH_BUILD)/build.ninja:
	@scripts/install-deps.sh build bench
	cmake -S . -B $(BENCH_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DZEL_STORAGE_BUILD_BENCH=ON -DZEL_STORAGE_BUILD_TESTS=OFF -DZEL_STORAGE_BUILD_EXAMPLES=OFF $(CMAKE_ARGS)

bench: $(BENCH_BUILD)/build.ninja
	@scripts/install-deps.sh build bench
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target zel-storage-bench
	$(BENCH_BUILD)/bench/zel-storage-bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)
