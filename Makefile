# The whole set-up: `make run` and `make test` install what is missing, build and go.
BUILD_DIR      := build
ASAN_BUILD_DIR := build-asan
JOBS           ?= $(shell nproc)
CONFIG         ?= ./config.ini

.PHONY: deps build build-asan test test-release test-asan run clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCORVANE_SANITIZE=ON -DCORVANE_UNIT_TESTS_ONLY=ON
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)

test-release: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L unit

test: test-release test-asan

run: build
	$(BUILD_DIR)/bin/corvane -config $(CONFIG)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR)
