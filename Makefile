# make run:  install what is missing, build, and start the program.
# make test: install what is missing, build, and run every test (inside a
#            network namespace with only loopback).
# make install [PREFIX=/usr/local] [DESTDIR=...]: install the built program.
# make deb:  the Debian package, in $(BUILD)/package/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORBELLANE_WERROR=ON
# Ninja tells a tree with nothing to do in a tenth of a second, where the
# Makefile generator takes two (a tree already configured keeps its own).
PREFIX ?= /usr/local
DESTDIR ?=
GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
# Where ccache is installed every build goes through it, with paths taken
# relative to the checkout, so a second clone builds from the first one's
# objects. Looked up when the tree is configured, after `deps` may have
# installed it, not when make starts.
CCACHE = $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache,)
export CCACHE_BASEDIR ?= $(CURDIR)
# The debug information names the folder it was built in; without this,
# ccache takes that folder into each object's key and a second clone misses
# every object (a debugger then finds the sources under the first clone).
export CCACHE_NOHASHDIR ?= 1

# `make` alone builds the program (installing what is missing first).
.DEFAULT_GOAL := program

.PHONY: deps ui configure native program build run test check-layers check-format test-native test-ui test-e2e test-sanitized test-fuzz bench install deb clean

deps:
	scripts/install-deps

# The page is built again only when one of its sources (or its installed
# packages) is newer than its last build.
UI_SOURCES := $(shell find ui/src ui/public ui/tools -type f 2>/dev/null) \
  $(wildcard ui/*.html ui/*.json ui/*.ts ui/*.js ui/*.cjs ui/*.mjs ui/node_modules/.package-lock.json)

ui: deps
	@if [ -f ui/package.json ]; then $(MAKE) --no-print-directory ui/dist/index.html; fi

ui/dist/index.html: $(UI_SOURCES)
	cd ui && npm run --silent build

# A configured tree configures itself again when a CMakeLists changes.
configure: ui
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS) $(CCACHE) >/dev/null

native: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what the program itself needs.
program: configure
	@cmake --build $(BUILD) -j $(JOBS) --target corbellane-app

build: ui native

run: program
	$(BUILD)/corbellane

# The layering of src/ and the size of its files (scripts/check-layers): a
# second of reading, before anything is built.
check-layers:
	scripts/check-layers

# The shape of the C++ (clang-format) and the page's lint (ESLint with the
# rules of hooks): scripts/check-format --fix applies them.
check-format: deps
	scripts/check-format

test-native: check-layers check-format build
	scripts/in-netns ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-ui: build
	@if [ -f ui/package.json ]; then scripts/in-netns bash -c 'cd ui && npm run --silent test'; fi

test-e2e: build
	@if [ -x tests/e2e/run ]; then scripts/in-netns tests/e2e/run $(BUILD); fi

# The native tests again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of their own (no window shell);
# what they report in code not ours is suppressed in cmake/sanitizers/.
# Not part of `make test`: on an idle 8-core machine the second whole build
# takes 8 minutes from nothing and its tests a minute and a half, which
# would double CI's time; on two cores it would pass CI's 20 minutes.
SANITIZED ?= build-asan
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/cmake/sanitizers/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/cmake/sanitizers/ubsan.supp

test-sanitized: deps
	@[ -f $(SANITIZED)/CMakeCache.txt ] || cmake -S . -B $(SANITIZED) $(GENERATOR) $(CMAKE_FLAGS) $(CCACHE) \
	  -DCORBELLANE_SANITIZE=ON -DCORBELLANE_WINDOW=OFF >/dev/null
	cmake --build $(SANITIZED) -j $(JOBS)
	$(SANITIZER_ENV) scripts/in-netns ctest --test-dir $(SANITIZED) --output-on-failure -j $(JOBS) --timeout 600

# The fuzz targets, built with AddressSanitizer and UndefinedBehaviorSanitizer
# in a folder of their own: each replays its kept inputs and runs a fixed
# count of new ones from a fixed seed (tests/fuzz/CMakeLists.txt).
FUZZ_BUILD ?= build-fuzz
test-fuzz: deps
	@[ -f $(FUZZ_BUILD)/CMakeCache.txt ] || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) $(CCACHE) \
	  -DCORBELLANE_FUZZ=ON -DCORBELLANE_WINDOW=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz-targets
	$(SANITIZER_ENV) scripts/in-netns ctest --test-dir $(FUZZ_BUILD) -L fuzz --output-on-failure -j $(JOBS) --timeout 600

test: test-native test-ui test-e2e test-fuzz

bench: build
	scripts/install-deps --bench
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && scripts/in-netns "$$b"; done

# Only what the package holds is built, and nothing is installed first: under
# `sudo make install` the tree was built by `make` (or `make run`) as the user.
install:
	@[ -f $(BUILD)/CMakeCache.txt ] || { echo "make install: $(BUILD) is not built yet: run 'make' first, as yourself" >&2; exit 1; }
	cmake --build $(BUILD) -j $(JOBS) --target package-contents
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Only what the package holds is built (not the tests and benchmarks).
deb: configure
	cmake --build $(BUILD) -j $(JOBS) --target package-contents
	cd $(BUILD) && cpack --config CPackConfig.cmake
	@ls $(BUILD)/package/*.deb

clean:
	rm -rf $(BUILD)
