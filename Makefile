# make run:  install what is missing, build, and start the program.
# make test: install what is missing, build, and run every test (inside a
#            network namespace with only loopback).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORBELLANE_WERROR=ON

.PHONY: deps ui native build run test test-native test-ui test-e2e bench clean

deps:
	scripts/install-deps

ui: deps
	@if [ -f ui/package.json ]; then cd ui && npm run --silent build; fi

native: ui
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build: ui native

run: build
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

clean:
	rm -rf $(BUILD)
