# Everyday commands.  Each target installs the Debian packages it needs
# (as root; otherwise it prints the apt-get line), configures and builds.
BUILD    ?= build
GENERATOR ?= Ninja
CMAKE_ARGS ?=
# CI builds with warnings as errors.
WERROR   ?= $(if $(CI),ON,OFF)
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build demo test deps docs clean

all: build

deps:
	@scripts/install-deps.sh build test abi

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_STORAGE_WERROR=$(WERROR) $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/examples/zel-storage-demo

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The HTML reference of the public headers, made by Doxygen.
docs:
	@scripts/install-deps.sh docs
	mkdir -p $(BUILD)/docs
	ZEL_DOCS_OUTPUT=$(BUILD)/docs doxygen docs/Doxyfile
	@echo "docs: $(BUILD)/docs/html/index.html"

clean:
	rm -rf $(BUILD)

# --- Interface, target platform, packages --------------------------------
CROSS_BUILD ?= build-cross
DEB_OUT  ?= build-deb

.PHONY: abi-check abi-baseline cross deb deb-cross

# The ABI of the built library against abi/libzelstorage.so.1.abi; any
# change fails.  abi-baseline records a deliberate one.
abi-check: build
	scripts/abi-check.sh $(BUILD)/src/libzelstorage.so.1

abi-baseline: build
	scripts/abi-check.sh --update $(BUILD)/src/libzelstorage.so.1

# Library, simulator, tools and tests for the device (AArch64), compiled
# and inspected: its programs do not run here.
cross:
	@scripts/install-deps.sh build cross abi
	cmake -S . -B $(CROSS_BUILD) -G $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_STORAGE_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(CROSS_BUILD) -j $(JOBS)
	scripts/check-cross.sh $(CROSS_BUILD)

# Debian packages for this machine (running the test suite) and for arm64,
# collected in $(DEB_OUT)/ and checked by lintian; the host packages are
# unpacked into a fresh tree and applications built and run against them.
deb:
	@scripts/install-deps.sh build test package
	scripts/build-deb.sh $(DEB_OUT)
	scripts/check-deb-install.sh $(DEB_OUT)

deb-cross:
	@scripts/install-deps.sh build cross package
	scripts/build-deb.sh $(DEB_OUT) arm64
