# Velmora: build, run and test. Every target installs missing Debian packages first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
# Harnesses run at once by make fuzz (each is single-threaded).
FUZZ_PARALLEL ?= 4
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: deps build run runner test bench asan tsan tsan-smoke fuzz-build fuzz fuzz-smoke clean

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
	@bash bench/cloud_resume.sh $(BUILD)

asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The whole suite under ThreadSanitizer; a report fails its test. The
# suppression file is for third-party code only.
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS)

# Only the lock-heavy test programs under ThreadSanitizer, in the same tree:
# the agent client's, the agent executor's, the gateway's and the terminal's
# (scripts/tsan_smoke.sh names them). Any report fails it; CI runs it.
tsan-smoke: deps
	@bash scripts/tsan_smoke.sh $(TSAN_BUILD) $(JOBS)

# The libFuzzer harnesses of fuzz/, built with clang under AddressSanitizer
# and UndefinedBehaviorSanitizer; only the libraries they need are built.
fuzz-build:
	@bash scripts/install-deps.sh --fuzz
	@cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DVELMORA_FUZZ=ON \
	  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--compress-debug-sections=zlib >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# Every harness for FUZZ_SECONDS each, FUZZ_PARALLEL at a time, starting from
# its corpus in fuzz/corpus/<harness>/; prints executions per second and the
# coverage each reached. New inputs land in $(FUZZ_BUILD)/corpus/, faults in
# $(FUZZ_BUILD)/artifacts/.
fuzz: fuzz-build
	@bash scripts/fuzz.sh run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

# Each harness over its corpus and a few thousand executions more (CI).
fuzz-smoke: fuzz-build
	@bash scripts/fuzz.sh smoke $(FUZZ_BUILD) 0 $(FUZZ_PARALLEL)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
