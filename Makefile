# Thin wrapper around CMake; the real build is CMakeLists.txt.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# CI machines (CI=true) treat warnings as errors and build the benchmarks too.
ifeq ($(CI),true)
CMAKE_FLAGS += -DRAILROAD_WERROR=ON -DRAILROAD_BENCH=ON
endif

# Every C++ file under the source folders that exist.
FORMAT_DIRS := $(wildcard src tests tools bench)
FORMAT_FILES = $(shell find $(FORMAT_DIRS) -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

.PHONY: all configure run test clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

run: all
	./$(BUILD)/railroad

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

.PHONY: tidy format format-check ci

# clang-tidy over the library sources (src/), using $(BUILD)'s compile database.
tidy: configure
	JOBS=$(JOBS) bash .ci/tidy $(BUILD)

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run -Werror $(FORMAT_FILES)

# Everything CI checks: make test, the sanitizer and thread-safety presets, format, tidy.
ci:
	JOBS=$(JOBS) bash .ci/run
