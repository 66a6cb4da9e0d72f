# Developer entry points. `make test` is what CI runs.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: deps configure build test bench clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVIX_SANITIZE=ON -DTAVIX_WERROR=ON

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=OFF -DTAVIX_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@echo "benchmarks built in $(BENCH_DIR)/bench; see bench/README.md"

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR)
