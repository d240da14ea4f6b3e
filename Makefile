# The commands of the README: `make run`, `make test` and `make package`.
# Each installs what is missing (Debian), configures and builds what it needs;
# a second run skips what is already there. QT=6 builds with Qt 6 into its own
# folder (build-qt6).
QT ?= 5
ifeq ($(QT),6)
BUILD_DIR ?= build-qt6
QT_DEPS := qt6
# The benchmarks measure the Qt 5 build; the Qt 6 one is for the suite.
QT_FLAGS := -DTENDWELL_QT_MAJOR=6 -DTENDWELL_BUILD_BENCH=OFF
else
BUILD_DIR ?= build
QT_DEPS :=
QT_FLAGS := -DTENDWELL_QT_MAJOR=5
endif
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo $(QT_FLAGS) \
	$(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps deps-run deps-package build configure-tests run test package bench clean format

all: build

deps-run:
	@./scripts/install-deps.sh run $(QT_DEPS)

deps-package:
	@./scripts/install-deps.sh package $(QT_DEPS)

deps:
	@./scripts/install-deps.sh test $(QT_DEPS)

# A first configure leaves the tests out, so that `make run` and `make package`
# need (and build) nothing but what they use; `make test` turns them on.
$(BUILD_DIR)/CMakeCache.txt: | deps-run
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DTENDWELL_BUILD_TESTS=OFF

# The program, and the small linked client the README tries the link with.
run: deps-run $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) --target tendwell tendwell-link -j $(JOBS)
	$(BUILD_DIR)/tendwell

configure-tests: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DTENDWELL_BUILD_TESTS=ON

build: configure-tests
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (Qt 5,
# its own folder build-asan, no benchmarks): -O1 keeps it quick; the first
# undefined behaviour, memory fault or leak ends the test that met it. The
# suites that crash a program on purpose (label crashdump) are left out: under
# the sanitizers the crash's core dump would hold their terabytes of shadow
# memory, and their handlers take the fatal signals these suites are about.
# So is the Debian package's test (label package): it would install the
# instrumented build into the system, and that is no package anyone ships.
# Reports from Qt and system libraries only: tests/sanitizers/*.supp.
ASAN_BUILD_DIR ?= build-asan
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
SANITIZER_SUPP := $(CURDIR)/tests/sanitizers
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0 \
	LSAN_OPTIONS=suppressions=$(SANITIZER_SUPP)/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(SANITIZER_SUPP)/ubsan.supp

.PHONY: build-asan test-asan

build-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTENDWELL_QT_MAJOR=5 \
		-DTENDWELL_BUILD_TESTS=ON -DTENDWELL_BUILD_BENCH=OFF \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
		-DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(ASAN_FLAGS)" \
		$(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD_DIR) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600 -LE 'crashdump|package'

# Every fuzz target of fuzz/ (clang++ with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, its own folder build-fuzz), run FUZZ_SECONDS each
# from its seed corpus; fails on the first crash (fuzz/run-fuzzers.sh).
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 20

.PHONY: deps-fuzz fuzz

deps-fuzz:
	@./scripts/install-deps.sh fuzz

fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTENDWELL_QT_MAJOR=5 \
		-DCMAKE_CXX_COMPILER=clang++ -DTENDWELL_BUILD_FUZZ=ON \
		-DTENDWELL_BUILD_TESTS=OFF -DTENDWELL_BUILD_BENCH=OFF \
		$(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
	cmake --build $(FUZZ_BUILD_DIR) --target fuzzers -j $(JOBS)
	./fuzz/run-fuzzers.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

# The Debian package, build/package/tendwell_<version>_<arch>.deb: builds only
# what it installs (a folder that `make test` configured keeps its tests, but
# they are not built for this).
package: deps-package $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) --target installables -j $(JOBS)
	cd $(BUILD_DIR) && cpack -G DEB

bench: configure-tests
	cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)

# The whole program for Windows x64: cross-built with MinGW-w64 against a Qt
# for MinGW built once from Debian's Qt source (scripts/install-qt-mingw.sh,
# about 55 CPU-minutes the first time, then cached), then every Windows suite
# and the end-to-end tests of Tendwell.exe under Wine (a prefix of its own
# inside the build folder, set up once per run).
WINDOWS_BUILD_DIR ?= build-windows
WINE64 ?= /usr/lib/wine/wine64
# Extra cmake options of the Windows build (ccache when there is one).
WINDOWS_CMAKE_FLAGS ?= $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: deps-windows qt-mingw configure-windows build-windows package-windows test-windows

deps-windows:
	@./scripts/install-deps-windows.sh

qt-mingw: deps-windows
	@./scripts/install-qt-mingw.sh

# Configured every time (seconds): a folder left by an older configuration
# gets this one.
configure-windows: qt-mingw
	cmake -S . -B $(WINDOWS_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
		-DCMAKE_PREFIX_PATH=$$(./scripts/install-qt-mingw.sh --prefix) -DTENDWELL_PLATFORM_ONLY=OFF \
		-DTENDWELL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CROSSCOMPILING_EMULATOR=$(WINE64) $(WINDOWS_CMAKE_FLAGS)

build-windows: configure-windows
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)
	cmake --build $(WINDOWS_BUILD_DIR) --target package_windows

test-windows: build-windows
	cd $(WINDOWS_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# build-windows/package/: Tendwell-<version>-win64.zip and -setup.exe, then
# the installer's test under Wine.
package-windows: build-windows
	cd $(WINDOWS_BUILD_DIR) && ctest --output-on-failure -L package

clean:
	rm -rf $(BUILD_DIR)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
