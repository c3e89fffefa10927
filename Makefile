# Velmora: build, run and test. Every target installs missing Debian packages first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: deps build run runner test bench asan clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# VELMORA_ENV defaults to development here only (the program itself requires
# it), and so does the development sign-in: a loopback-only local account.
run: build
	VELMORA_ENV=$${VELMORA_ENV:-development} \
	VELMORA_LOCAL_AUTH_ENABLED=$${VELMORA_LOCAL_AUTH_ENABLED:-true} \
	$(BUILD)/bin/velmora api

# A runner beside the server of `make run`, under the runner id "dev".
runner: build
	@bash scripts/run-runner.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Google Benchmark programs, then the HTTP load run against a real server.
bench: build
	@set -e; for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done
	@bash bench/http_throughput.sh $(BUILD)

asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
