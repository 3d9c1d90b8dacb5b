# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build build-release bench deps clean check-sanitizers check-tsan fuzz

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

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
	bash scripts/with-display.sh bash scripts/run-benchmarks.sh $(BUILD_DIR)

# The whole suite built with AddressSanitizer and UBSan (leak detection on); the engine the
# integration tests start is built the same way. Left out: the headless-Chromium session, whose
# virtual-time budget runs out before the unoptimised instrumented server has sent its snapshot.
ASAN_EXCLUDE = ^ControlServerBrowser\.
check-sanitizers: deps
	cmake -S . -B $(BUILD_DIR)-asan -DCMAKE_BUILD_TYPE=Debug -DZINTH_SANITIZE=address,undefined -DZINTH_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	bash scripts/with-display.sh ctest --test-dir $(BUILD_DIR)-asan --output-on-failure -j $(JOBS) -E '$(ASAN_EXCLUDE)'

# ThreadSanitizer over the tests whose code runs on several threads: the shared state, channels
# and broadcast, autosave, child processes, the control server and import, OSC and audio input,
# the preview encoder and readback, the decoder and media layers, and the engine as a process.
# Left out: the two tests that destroy a lavapipe device after drawing (a decoded frame drawn by
# the source shader; the engine closing its window), because lavapipe (libvulkan_lvp.so) then
# destroys a mutex and a condition variable of its thread pool that its llvmpipe worker threads
# still use, which TSan reports as a race inside the driver.
TSAN_TESTS = ^(SharedState|Channel|Broadcast|Autosave|Save|NamedThread|ChildProcess|ControlServerHttp|ControlServerWebSocket|MediaImport|Listener|OscInput|AudioInput|PreviewEncoder|VideoDecoder|MediaLayers|ReadbackFixture|Startup|ControlServerProcess|PreviewProcess)\.
TSAN_EXCLUDE = ^(MediaLayers\.DecodedFramesReachTheSourceShader|Startup\.WritesTheDefaultProjectAndFlushesItWhenTheWindowCloses)$$
check-tsan: deps
	cmake -S . -B $(BUILD_DIR)-tsan -DCMAKE_BUILD_TYPE=Debug -DZINTH_SANITIZE=thread -DZINTH_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target engine_tests integration_tests zinth-engine
	bash scripts/with-display.sh ctest --test-dir $(BUILD_DIR)-tsan --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)' -E '$(TSAN_EXCLUDE)'

# libFuzzer targets (clang 19), each run for FUZZ_SECONDS; fails on any finding.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S fuzz -B $(BUILD_DIR)-fuzz -DCMAKE_CXX_COMPILER=clang++-19 $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-fuzz -j $(JOBS)
	bash scripts/run-fuzz.sh $(BUILD_DIR)-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-release $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(BUILD_DIR)-fuzz
