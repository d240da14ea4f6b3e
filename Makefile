# The two commands of the README: `make run` and `make test`.
# Both install what is missing (Debian), configure and build; a second run
# skips what is already there.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build run test test-windows bench clean format

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/tendwell

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)

# The Windows half of platform/: cross-built with MinGW-w64 and tested under
# Wine (a prefix of its own inside the build folder, set up once per run).
WINDOWS_BUILD_DIR ?= build-windows
WINE64 ?= /usr/lib/wine/wine64

.PHONY: deps-windows

deps-windows:
	@./scripts/install-deps-windows.sh

$(WINDOWS_BUILD_DIR)/CMakeCache.txt: | deps-windows
	cmake -S . -B $(WINDOWS_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
		-DTENDWELL_PLATFORM_ONLY=ON -DCMAKE_CROSSCOMPILING_EMULATOR=$(WINE64)

test-windows: deps-windows $(WINDOWS_BUILD_DIR)/CMakeCache.txt
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)
	cd $(WINDOWS_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

clean:
	rm -rf $(BUILD_DIR)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
