# Top-level entry points. Each target does its own set-up.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps deps-test deps-fuzz build build-asan build-tsan demo test test-release test-asan test-tsan bench fuzz clean

all: build

# Debian packages by group (scripts/install-deps): the build's, then what
# the tests and the fuzzers need on top.
deps:
	@scripts/install-deps build

deps-test:
	@scripts/install-deps build test

deps-fuzz:
	@scripts/install-deps build fuzz

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# ThreadSanitizer: the plug-in and the whole-run tests that start threads,
# and the host's deconvolution GLM, which solves its voxels on threads.
TSAN_TESTS = test_threads_identity test_long_running test_run test_cli
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TSAN=ON -DVELMORA_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)

demo: build
	$(BUILD)/bin/velmora demo

# All tests: the release build, then the same tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the threaded runs under
# ThreadSanitizer.
test: test-release test-asan test-tsan

test-release: deps-test build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps-test build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE slow

test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -R '^(threads_identity|long_running|run)\.|^cli\.(DeconvolutionGlm|Threads|ThreadTeam|VoxelStatistics|HeldSeries|Design|SeriesPreparation|TrialResampling|GroupDifferences)\.'

# Fuzzing: a clang build with libFuzzer, each target run for FUZZ_SECONDS;
# new coverage is merged into tests/fuzz/corpus/ (see scripts/run-fuzzers).
fuzz: deps-fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON -DVELMORA_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target velmora_fuzzers
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD)/bin/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
