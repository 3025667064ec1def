# Thin wrapper around CMake; the real build is CMakeLists.txt.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all configure run test clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

# Checks: clang-tidy over src/ (with $(BUILD)'s compile database), clang-format
# over every source folder that exists, and the whole CI run (.ci/run).
.PHONY: tidy format format-check ci
FORMAT_FILES = $(shell find $(wildcard src tests tools bench) -type f \
                 \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

tidy: configure
	JOBS=$(JOBS) bash .ci/tidy $(BUILD)

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run -Werror $(FORMAT_FILES)

ci:
	JOBS=$(JOBS) bash .ci/run

run: all
	./$(BUILD)/railroad

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
