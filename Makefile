# Everyday commands.  Each target installs the Debian packages it needs
# (as root; otherwise it prints the apt-get line), configures and builds.
BUILD    ?= build
GENERATOR ?= Ninja
CMAKE_ARGS ?=
# CI builds with warnings as errors.
WERROR   ?= $(if $(CI),ON,OFF)
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
# Tests running at once.  Most of the suite's tests wait (on a private bus,
# a service starting, a child process, a call's timeout) far more than they
# compute, so three per core keep the cores busy; each test's TIMEOUT still
# holds at that load, under the sanitizers and under emulation too.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))

.PHONY: all build demo test deps docs docs-diagram docs-screenshots fuzz bench sanitize sanitize-address sanitize-thread valgrind clean

all: build

deps:
	@scripts/install-deps.sh build test abi man

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_STORAGE_WERROR=$(WERROR) \
	  -DZEL_STORAGE_CHECK_LOCK=ON $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The demo, benchmarks and fuzzer drive the simulator in their own process
# (ZEL_STORAGE_SIM_SERVICE=none), whatever service runs on the machine.
demo: build
	ZEL_STORAGE_SIM_SERVICE=none $(BUILD)/examples/zel-storage-demo

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

# The HTML reference of the public headers, the simulator's control header
# and the tool's manual, made by Doxygen (with Graphviz); it fails on a
# warning, a broken link or a lifecycle picture older than its source.
# Beside it libzelstorage-glib's, made by gi-docgen from its .gir.
docs: $(BUILD)/build.ninja
	@scripts/install-deps.sh docs
	docs/lifecycle-svg.sh --check
	mkdir -p $(BUILD)/docs
	# First gi-docgen's, to which the Doxygen pages link.
	cmake --build $(BUILD) -j $(JOBS) --target zelstorage-glib-docs
	ZEL_DOCS_OUTPUT=$(BUILD)/docs doxygen docs/Doxyfile
	docs/check-links.sh $(BUILD)/docs/html
	@echo "docs: $(BUILD)/docs/html/index.html"

# docs/lifecycle.svg anew from docs/lifecycle.dot, after changing it.
docs-diagram:
	@scripts/install-deps.sh docs
	docs/lifecycle-svg.sh

# The reference's main page and the C++ Subscription page as a browser
# shows them: PNGs by headless Chromium in $(BUILD)/docs/png/.
docs-screenshots: docs
	@scripts/install-deps.sh browser
	docs/screenshots.sh $(BUILD)/docs/html $(BUILD)/docs/png

# The API fuzzer: libFuzzer over the library and the simulator, built with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer, for FUZZ_SECONDS.
# It starts from the seeds in tests/fuzz/corpus; what it learns goes to
# $(FUZZ_BUILD)/corpus and a failing input to $(FUZZ_BUILD)/crash-*, which
# the fuzzer binary replays when given as its argument.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 300

$(FUZZ_BUILD)/build.ninja:
	@scripts/install-deps.sh build fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZEL_STORAGE_FUZZ=ON -DZEL_STORAGE_BUILD_TESTS=OFF -DZEL_STORAGE_BUILD_EXAMPLES=OFF \
	  -DZEL_STORAGE_WERROR=$(WERROR)

fuzz: $(FUZZ_BUILD)/build.ninja
	@scripts/install-deps.sh build fuzz
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target zel-api-fuzzer
	mkdir -p $(FUZZ_BUILD)/corpus
	ZEL_STORAGE_SIM_SERVICE=none $(FUZZ_BUILD)/tests/fuzz/zel-api-fuzzer -max_total_time=$(FUZZ_SECONDS) -max_len=512 \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus tests/fuzz/corpus

# Benchmarks: an optimised build of its own, against the simulator.
# BENCH_ARGS passes Google Benchmark flags, e.g. --benchmark_min_time=0.01.
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=

$(BENCH_BUILD)/build.ninja:
	@scripts/install-deps.sh build bench
	cmake -S . -B $(BENCH_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DZEL_STORAGE_BUILD_BENCH=ON \
	  -DZEL_STORAGE_CHECK_LOCK=OFF \
	  -DZEL_STORAGE_BUILD_TESTS=OFF -DZEL_STORAGE_BUILD_EXAMPLES=OFF -DZEL_STORAGE_BUILD_TOOLS=OFF \
	  -DZEL_STORAGE_WERROR=$(WERROR) $(CMAKE_ARGS)

bench: $(BENCH_BUILD)/build.ninja
	@scripts/install-deps.sh build bench
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target zel-storage-bench
	ZEL_STORAGE_SIM_SERVICE=none $(BENCH_BUILD)/bench/zel-storage-bench $(BENCH_ARGS)

# The suite under the sanitizers, each in a build of its own: first under
# AddressSanitizer and UndefinedBehaviorSanitizer with leaks checked, then
# under ThreadSanitizer, with only GLib's own frames suppressed
# (tests/tsan.supp; how many reports each line matched is printed).  GCC,
# because its sanitizer runtimes are shared libraries that the simulator's
# libraries, linked with -Wl,--no-undefined, can be linked against.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# -O1, as the sanitizers' own guides advise: these two builds compile in
# far less time than at -O2, and what the sanitizers check does not depend
# on it; -O2's code is what the main build and the packages test.  Full
# debug information stays: the ABI test reads the library's types.
SANITIZE_OPT ?= -O1 -g -DNDEBUG
SANITIZE_CONFIGURE = CC=gcc CXX=g++ cmake -S . -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(SANITIZE_OPT)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SANITIZE_OPT)" \
  -DZEL_STORAGE_WERROR=$(WERROR) -DZEL_STORAGE_CHECK_LOCK=ON $(CMAKE_ARGS)
ASAN_OPTIONS_RUN = detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1
UBSAN_OPTIONS_RUN = print_stacktrace=1:halt_on_error=1
TSAN_OPTIONS_RUN = halt_on_error=1:second_deadlock_stack=1:print_suppressions=1:suppressions=$(CURDIR)/tests/tsan.supp

sanitize: sanitize-address sanitize-thread

sanitize-address:
	@scripts/install-deps.sh build test sanitize
	$(SANITIZE_CONFIGURE) -B $(ASAN_BUILD) -DZEL_STORAGE_SANITIZE="address;undefined"
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	# G_SLICE=always-malloc: GLib's slice allocator would keep a leaked
	# GError in its own magazines, out of LeakSanitizer's sight.
	G_SLICE=always-malloc ASAN_OPTIONS="$(ASAN_OPTIONS_RUN)" UBSAN_OPTIONS="$(UBSAN_OPTIONS_RUN)" \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(TEST_JOBS)

sanitize-thread:
	@scripts/install-deps.sh build test sanitize
	$(SANITIZE_CONFIGURE) -B $(TSAN_BUILD) -DZEL_STORAGE_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS="$(TSAN_OPTIONS_RUN)" ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(TEST_JOBS)
	@scripts/tsan-matched.sh $(TSAN_BUILD)/Testing/Temporary/LastTest.log

# Valgrind's memcheck over the library's tests: each program of
# VALGRIND_TESTS runs once, whole, under it (a memory error or a definite
# leak fails it).  These are the programs whose cases also run in one
# process; the stress test runs at a tenth of its size.
VALGRIND_TESTS ?= bad_input_test list_test registry_test setup_release_test stress_test \
  fault_sweep_test model_test glib/glib_monitor_test glib/glib_setup_test

valgrind: build
	@scripts/install-deps.sh valgrind
	scripts/valgrind-tests.sh $(BUILD) $(VALGRIND_TESTS)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)

# --- Interface, target platform, packages --------------------------------
CROSS_BUILD ?= build-cross
DEB_OUT  ?= build-deb

.PHONY: abi-check abi-baseline cross deb deb-cross

# The ABI of the built libraries against abi/libzelstorage.so.1.abi and
# abi/libzelstorage-glib.so.1.abi; any change fails.  abi-baseline records
# a deliberate one.
abi-check: build
	scripts/abi-check.sh $(BUILD)/src/libzelstorage.so.1
	scripts/abi-check.sh $(BUILD)/zelstorage-glib/libzelstorage-glib.so.1

abi-baseline: build
	scripts/abi-check.sh --update $(BUILD)/src/libzelstorage.so.1
	scripts/abi-check.sh --update $(BUILD)/zelstorage-glib/libzelstorage-glib.so.1

# Library, simulator, tools and tests for the device (AArch64), built,
# inspected, and the suite run under qemu-user-static.
cross:
	@scripts/install-deps.sh build cross abi man
	cmake -S . -B $(CROSS_BUILD) -G $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_STORAGE_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(CROSS_BUILD) -j $(JOBS)
	TEST_JOBS=$(TEST_JOBS) scripts/check-cross.sh $(CROSS_BUILD)

# Debian packages for this machine (running the test suite) and for arm64,
# collected in $(DEB_OUT)/ and checked by lintian; the host packages are
# unpacked into a fresh tree and applications built and run against them.
# With DEB_INSTALL=yes (the default in CI, whose machine is thrown away) they
# are also installed here, and the installed tool is run with nothing set.
DEB_INSTALL ?= $(if $(CI),yes,no)
deb:
	@scripts/install-deps.sh build test package man
	scripts/build-deb.sh $(DEB_OUT)
	scripts/check-deb-install.sh $(if $(filter yes,$(DEB_INSTALL)),--install) $(DEB_OUT)

deb-cross:
	@scripts/install-deps.sh build cross package man
	scripts/build-deb.sh $(DEB_OUT) arm64
