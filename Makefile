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

.PHONY: deps ui configure native program build run test test-native test-ui test-e2e bench install deb clean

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
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS) >/dev/null

native: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what the program itself needs.
program: configure
	@cmake --build $(BUILD) -j $(JOBS) --target corbellane-app

build: ui native

run: program
	$(BUILD)/corbellane

test-native: build
	scripts/in-netns ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-ui: build
	@if [ -f ui/package.json ]; then scripts/in-netns bash -c 'cd ui && npm run --silent test'; fi

test-e2e: build
	@if [ -x tests/e2e/run ]; then scripts/in-netns tests/e2e/run $(BUILD); fi

test: test-native test-ui test-e2e

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && scripts/in-netns "$$b"; done

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

deb: build
	cd $(BUILD) && cpack --config CPackConfig.cmake
	@ls $(BUILD)/package/*.deb

clean:
	rm -rf $(BUILD)
