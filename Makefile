# Entry points: `make test` and `make run` do all the set-up on a fresh machine.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build web test test-fast test-asan test-python run bench install install-python check-filters clean

all: build

deps:
	bash scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The WebAssembly module and the web page, into $(BUILD)/web. Serve it with
# `python3 -m http.server -d $(BUILD)/web` and open http://127.0.0.1:8000/.
web: deps
	JOBS=$(JOBS) bash scripts/build-web $(BUILD)

# The whole suite, then once more under AddressSanitizer + UBSan.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-python
	$(MAKE) test-asan

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-python

# The Python package's tests (pytest, Debian's python3) against the normal build.
test-python: build
	cd python && TONEBEACON_LIBRARY=$(abspath $(BUILD))/libtonebeacon.so \
	  TONEBEACON_COMMAND=$(abspath $(BUILD))/tonebeacon TONEBEACON_BUILD_DIR=$(abspath $(BUILD)) \
	  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -p no:cacheprovider tests

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTONEBEACON_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

run: build
	bash scripts/demo $(BUILD)

bench: build
	$(BUILD)/tonebeacon_bench

install: build
	cmake --install $(BUILD)

# The Python package, into the same prefix (pip, offline).
install-python: build
	cmake --install $(BUILD) --component python

# The committed filter tables must be exactly what the design script writes.
check-filters:
	@tmp=$$(mktemp) && trap 'rm -f "$$tmp"' EXIT && \
	  /usr/bin/python3 tools/design_filters.py -o "$$tmp" && \
	  diff -u src/dsp/filter_tables.cpp "$$tmp" && \
	  echo "check-filters: src/dsp/filter_tables.cpp is up to date"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
