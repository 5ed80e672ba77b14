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
	@scripts/install-deps.sh build test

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
