# Developer entry points. `make test` is what CI runs.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
# Seconds per fuzz target in `make fuzz`; `make test` gives each 10.
FUZZ_TIME ?= 300

.PHONY: deps configure build test demo bench clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVIX_SANITIZE=ON -DTAVIX_WERROR=ON

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)
	FUZZ_TIME=10 ./tests/fuzz/run

# A scripted tour of the program on a throwaway workspace; builds only tavix.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tavix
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
