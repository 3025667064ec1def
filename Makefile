# Thin wrapper around CMake; the real build is CMakeLists.txt.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

BENCH_BUILD ?= build-bench
FIDELITY_SECONDS ?= 70
FIDELITY_FLAGS ?=

.PHONY: all configure run test clean bench bench-run fidelity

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

# Benchmarks in a Release build of their own; bench-run prints each ratio.
bench:
	@test -f $(BENCH_BUILD)/CMakeCache.txt || cmake -S . -B $(BENCH_BUILD) \
	  -DCMAKE_BUILD_TYPE=Release -DRAILROAD_BENCH=ON -DRAILROAD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)

bench-run: bench
	./$(BENCH_BUILD)/bench/railroad_bench $(BENCH_FLAGS)

# The running railroad against a minimal program on the same timetable.
fidelity: all
	python3 tools/fidelity --seconds $(FIDELITY_SECONDS) --build $(BUILD) $(FIDELITY_FLAGS)

# Every schedule of the train's first circuit, each class once (docs/explorer.md).
.PHONY: explore
EXPLORE_SECONDS ?= 16.5
explore: all
	./$(BUILD)/railroad-explore $(EXPLORE_FLAGS) $(EXPLORE_SECONDS)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)
