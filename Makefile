# The whole set-up: `make run` and `make test` install what is missing, build and go.
BUILD_DIR      := build
ASAN_BUILD_DIR := build-asan
FUZZ_BUILD_DIR := build-fuzz
FUZZ_SECONDS   ?= 5
JOBS           ?= $(shell nproc)
CONFIG         ?= ./config.ini

.PHONY: deps build build-asan build-fuzz test test-release test-asan fuzz-smoke run clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCORVANE_SANITIZE=ON -DCORVANE_UNIT_TESTS_ONLY=ON
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)

# The fuzz targets need clang; see fuzz/README.md for longer runs.
build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target \
	  $(patsubst fuzz/%.cc,%,$(wildcard fuzz/*_fuzz.cc))

test-release: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L unit

fuzz-smoke: build-fuzz
	bash scripts/fuzz-smoke.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

test: test-release test-asan fuzz-smoke

run: build
	$(BUILD_DIR)/bin/corvane -config $(CONFIG)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(FUZZ_BUILD_DIR)
