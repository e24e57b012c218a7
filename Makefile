# Entry points: `make test` and `make run` do all the set-up on a fresh machine.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
WINDOWS_BUILD ?= build-windows
# Parallel jobs: half the cores (at least two), so that a build or the tests
# leave the machine usable; `make test JOBS=8` asks for more.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); echo $$(( n > 3 ? n / 2 : 2 )))
CMAKE_FLAGS ?=
# The tests labelled realtime (sound servers, the browser) mostly wait on the
# clock: they run after the others, side by side, however few the cores.
REALTIME_JOBS ?= 6
CTEST = ctest --output-on-failure -j $(JOBS) -LE realtime && \
  ctest --output-on-failure -j $(REALTIME_JOBS) -L realtime

.PHONY: all deps configure build web windows test-windows test test-fast check-format test-asan test-tsan test-python run bench install install-python package check-filters tables clean

all: build

deps:
	bash scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The WebAssembly module and the web page, into $(BUILD)/web, and the npm
# package of the module beside it ($(BUILD)/tonebeacon-X.Y.Z.tgz). Serve it with
# `python3 -m http.server -d $(BUILD)/web` and open http://127.0.0.1:8000/.
web: deps
	JOBS=$(JOBS) bash scripts/build-web $(BUILD)
	cd $(BUILD) && npm pack --silent ./web

# The Windows DLL (x86-64), cross-built by mingw-w64 into $(WINDOWS_BUILD):
# tonebeacon.dll, its import library libtonebeacon.dll.a, tonebeacon.def.
windows: deps
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/mingw-w64-x86_64.cmake) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONEBEACON_LINUX_BUILD=$(abspath $(BUILD)) $(CMAKE_FLAGS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target tonebeacon

# The Windows build's tests under wine64 (a private prefix in the build
# folder, no display): the unit tests, the DLL's tables, and the same
# results as the Linux build's.
test-windows: windows build
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	cd $(WINDOWS_BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite: the layout of the sources first, then the tests and the
# Python package's tests (gcc), the Windows build's under Wine, once more
# built by clang under AddressSanitizer + UBSan, and the concurrency test
# under ThreadSanitizer.
test: check-format build
	cd $(BUILD) && $(CTEST)
	$(MAKE) test-python
	$(MAKE) test-windows
	$(MAKE) test-asan
	$(MAKE) test-tsan

test-fast: build
	cd $(BUILD) && $(CTEST)
	$(MAKE) test-python

# The Python package's tests (pytest, Debian's python3) against the normal build.
test-python: build
	cd python && TONEBEACON_LIBRARY=$(abspath $(BUILD))/libtonebeacon.so \
	  TONEBEACON_COMMAND=$(abspath $(BUILD))/tonebeacon TONEBEACON_BUILD_DIR=$(abspath $(BUILD)) \
	  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -p no:cacheprovider tests

# Every tracked C and C++ source laid out as .clang-format says (the
# generated filter table aside).
FORMAT_EXCLUDED = src/dsp/filter_tables.cpp
check-format: deps
	@if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then \
	  git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'; \
	else \
	  find . \( -path './build*' -o -name node_modules \) -prune -o -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' \
	    -o -name '*.h' -o -name '*.hpp' \) -printf '%P\0'; \
	fi | grep -zv -x -e '$(FORMAT_EXCLUDED)' | xargs -0 clang-format --dry-run -Werror
	@echo "check-format: every C and C++ source is laid out as .clang-format says"

# The library, the command and the tests built by clang (warnings as errors,
# as in every build) with AddressSanitizer + UBSan at -O1, and every test run
# but the real-time ones (label realtime: sound servers, the browser), which
# the normal build has run already and whose timing limits a sanitized build
# does not meet. The web module's tests are not part of it: nothing of the
# module runs natively.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONEBEACON_SANITIZE=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  '-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g' '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g' $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS) -LE realtime

# The shared library and its concurrency test alone, under ThreadSanitizer:
# every export from eight threads, any data race between the calls fails.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONEBEACON_TSAN=ON \
	  -DTONEBEACON_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tonebeacon_concurrency_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/tonebeacon_concurrency_tests

run: build
	bash scripts/demo $(BUILD)

# The lists the other languages keep (Python, web, TypeScript, bash), written
# from the library's tables after a length, rate or mode was added.
tables: build
	/usr/bin/python3 tools/sync_tables.py --tables-program $(BUILD)/tonebeacon_tables

bench: build
	$(BUILD)/tonebeacon_bench

install: build
	cmake --install $(BUILD)

# The Debian package, build/tonebeacon_<version>_<arch>.deb: `dpkg -i` it.
package: build
	cd $(BUILD) && cpack -G DEB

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
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
