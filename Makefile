# Developer entry points. `make test` is what CI runs.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
# Debug information of the build: line tables, which is all a sanitizer's or
# a crash's stack trace needs, at a fraction of the size of full information.
# `make build DEBUG_INFO=-g` for a debugger that shows local variables.
DEBUG_INFO ?= -g1
# Seconds per fuzz target in `make fuzz`.
FUZZ_TIME ?= 300
# Seconds the fuzz smoke run of `make test` takes in all, however many targets
# there are (scripts/run-tests shares it among them, at most 10 s each).
FUZZ_BUDGET ?= 60

.PHONY: deps configure build test crash demo bench clean

deps:
	./scripts/install-deps

# The sanitized build of the tests is made with clang: it compiles the
# instrumented code in about 55 % of GCC's processor time, which is most of a
# cold CI run. Release builds (`make bench`, packages) stay with the default
# compiler.
SANITIZE_CC ?= clang-16
SANITIZE_CXX ?= clang++-16

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVIX_SANITIZE=ON -DTAVIX_WERROR=ON \
	  -DCMAKE_C_COMPILER=$(SANITIZE_CC) -DCMAKE_CXX_COMPILER=$(SANITIZE_CXX) \
	  -DTAVIX_PLAIN_JOBS=$(JOBS) "-DCMAKE_CXX_FLAGS_DEBUG=$(DEBUG_INFO)" "-DCMAKE_C_FLAGS_DEBUG=$(DEBUG_INFO)"

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every CTest test, then the fuzz smoke run; the last line reads
# "<n> passed, <n> failed, <n> skipped".
test: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) || { echo "make test: the build failed"; echo "0 passed, 1 failed, 0 skipped"; exit 1; }
	FUZZ_BUDGET=$(FUZZ_BUDGET) FUZZ_TIME=10 ./scripts/run-tests $(BUILD_DIR) $(JOBS) $(CTEST_ARGS)

# The crash test with the program re-run and the follow-ups checked after
# every stop, not only a sample of them: for release checks.
crash: build
	TAVIX_CRASH_FULL=1 $(BUILD_DIR)/tests/crash/crash_test

# A scripted tour on throwaway folders: the local repository, then the round
# trip with the project's test server on a loopback port, then the thumbnail
# service answering one request; builds only the programs it runs.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tavix vistaloom q7server
	./scripts/demo $(BUILD_DIR)/bin/tavix

# The fuzz targets of tests/fuzz, built with clang in build-fuzz, each run for
# FUZZ_TIME seconds; inputs that fail are kept in build-fuzz/artifacts/.
.PHONY: fuzz
fuzz: deps
	FUZZ_TIME=$(FUZZ_TIME) ./tests/fuzz/run

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=OFF -DTAVIX_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@echo "benchmarks built in $(BENCH_DIR)/bench; see bench/README.md"

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR)
