# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The tests build with the Release engine's flags; line tables name the lines of a backtrace or
# a sanitizer report at a fraction of the build time of full debug info.
DEBUG_INFO ?= -g1

.PHONY: run test build build-release bench deps test-deps fuzz-deps clean check-sanitizers check-tsan fuzz

# What building and running the engine needs; the tests and the fuzz targets add theirs.
deps:
	bash scripts/install-deps.sh run
test-deps:
	bash scripts/install-deps.sh run test
fuzz-deps:
	bash scripts/install-deps.sh run fuzz

# The engine and the tests; the benchmarks build with `make bench`.
build: test-deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=$(DEBUG_INFO) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zinth_tests

build-release: deps
	cmake -S . -B $(BUILD_DIR)-release -DCMAKE_BUILD_TYPE=Release -DZINTH_BUILD_TESTS=OFF -DZINTH_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-release -j $(JOBS) --target zinth-engine

# Starts the engine; without a display it runs under a virtual X server so that the
# control server still serves.
run: build-release
	bash scripts/run-engine.sh $(BUILD_DIR)-release/engine/zinth-engine

test: build
	bash scripts/with-display.sh ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS)
	bash scripts/with-display.sh bash scripts/run-benchmarks.sh $(BUILD_DIR)

# The whole suite built with AddressSanitizer and UBSan (leak detection on); the engine the
# integration tests start is built the same way, and so are the benchmarks, which CI runs
# nowhere but keeps compiling here. Left out: the headless-Chromium session (label browser),
# whose virtual-time budget runs out before the instrumented server has sent its snapshot.
check-sanitizers: test-deps
	cmake -S . -B $(BUILD_DIR)-asan -DCMAKE_BUILD_TYPE=Debug -DZINTH_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	bash scripts/with-display.sh ctest --test-dir $(BUILD_DIR)-asan --output-on-failure -j $(JOBS) -LE browser

# ThreadSanitizer over the tests whose code runs on several threads (label threads: the shared
# state, channels and broadcast, autosave, child processes, the control server and import, OSC,
# the preview encoder and readback, the decoder and media layers) and the engine as a process
# (label process).
check-tsan: test-deps
	cmake -S . -B $(BUILD_DIR)-tsan -DCMAKE_BUILD_TYPE=Debug -DZINTH_SANITIZE=thread -DZINTH_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target zinth_tests_threads zinth_tests_process
	bash scripts/with-display.sh ctest --test-dir $(BUILD_DIR)-tsan --output-on-failure -j $(JOBS) -L 'threads|process'

# libFuzzer targets (clang 19) over the engine's libraries, with AddressSanitizer and UBSan,
# each run for FUZZ_SECONDS, JOBS at a time; fails on any finding.
FUZZ_SECONDS ?= 60
fuzz: fuzz-deps
	cmake -S . -B $(BUILD_DIR)-fuzz -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug \
	  -DZINTH_SANITIZE=address,undefined -DZINTH_FUZZ=ON -DZINTH_ENGINE_PROGRAM=OFF -DZINTH_BUILD_TESTS=OFF -DZINTH_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-fuzz -j $(JOBS) --target zinth_fuzz_targets
	bash scripts/run-fuzz.sh $(BUILD_DIR)-fuzz $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-release $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(BUILD_DIR)-fuzz
