# The whole set-up: `make run` and `make test` install what is missing, build and go.
BUILD_DIR      := build
ASAN_BUILD_DIR := build-asan
FUZZ_BUILD_DIR := build-fuzz
TSAN_BUILD_DIR := build-tsan
FUZZ_SECONDS   ?= 5
JOBS           ?= $(shell nproc)
CONFIG         ?= ./config.ini
PREFIX         ?= /usr/local
# The pinned formatter (Debian bookworm's clang-format-14) and the files it
# owns: every C/C++ source of the tree, none of them generated or vendored.
CLANG_FORMAT   ?= clang-format-14
FORMAT_DIRS    := src cmd tests bench fuzz

.PHONY: deps build build-asan build-fuzz build-tsan test test-release test-asan test-tsan \
        fuzz-smoke format format-check run install package clean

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

build-tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)

test-release: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L unit

# Unit and end-to-end tests under ThreadSanitizer; not part of `make test`
# (too slow for CI). Reports of every process, the servers the end-to-end
# tests start included, land in $(TSAN_BUILD_DIR)/tsan.<pid>: any fails the run.
test-tsan: build-tsan
	rm -f $(TSAN_BUILD_DIR)/tsan.*
	cd $(TSAN_BUILD_DIR) && TSAN_OPTIONS="log_path=$(CURDIR)/$(TSAN_BUILD_DIR)/tsan" \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|e2e'
	@if ls $(TSAN_BUILD_DIR)/tsan.* >/dev/null 2>&1; then cat $(TSAN_BUILD_DIR)/tsan.*; exit 1; fi

fuzz-smoke: build-fuzz
	bash scripts/fuzz-smoke.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

# Fails, naming the files and lines, when a source is not as .clang-format
# lays it out; `make format` rewrites them so.
format-check: deps
	find $(FORMAT_DIRS) -name '*.cc' -o -name '*.h' -o -name '*.c' | sort | \
	  xargs $(CLANG_FORMAT) --dry-run --Werror

format: deps
	find $(FORMAT_DIRS) -name '*.cc' -o -name '*.h' -o -name '*.c' | sort | \
	  xargs $(CLANG_FORMAT) -i

test: format-check test-release test-asan fuzz-smoke

run: build
	$(BUILD_DIR)/bin/corvane -config $(CONFIG)

# The programs, man pages, sample configuration, systemd unit and sysusers
# entry under $(PREFIX) (DESTDIR is honoured too); an existing
# $(PREFIX)/etc/corvane/config.ini is kept.
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The .deb in $(BUILD_DIR): /usr/bin, /etc/corvane, /lib/systemd/system.
package: build
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(FUZZ_BUILD_DIR) $(TSAN_BUILD_DIR)
