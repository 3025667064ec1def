# Thin wrapper around CMake; the real build is CMakeLists.txt.
# BUILD and BENCH_BUILD may be relative (to this folder) or absolute paths.
BUILD ?= build
ifeq ($(origin JOBS),undefined)
JOBS := $(shell bash .ci/jobs)
endif
CMAKE_FLAGS ?=

BENCH_BUILD ?= build-bench
# make fuzz: each libFuzzer target of fuzz/ for FUZZ_SECONDS, in FUZZ_BUILD.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FIDELITY_SECONDS ?= 70
FIDELITY_FLAGS ?=
# STRICT=1: bench-run and fidelity end with status 1 when a figure misses its target.
STRICT ?=
STRICT_FLAG = $(if $(filter-out 0,$(STRICT)),--strict)
# PREFIX=dir: where `make install` puts everything (default: CMake's
# CMAKE_INSTALL_PREFIX, /usr/local); DESTDIR is honoured as usual. The
# installed programs are built in a Release folder of their own, INSTALL_BUILD.
PREFIX ?=
INSTALL_BUILD ?= build-release

# Every build folder the Makefile, .ci/run and CMakePresets.json make.
BUILD_DIRS = build build-bench build-release build-asan build-tsan build-tsa build-fuzz

# CMake's own makefiles are sub-makes of this one: no Entering/Leaving lines.
MAKEFLAGS += --no-print-directory

.PHONY: all configure run test release install uninstall clean bench bench-run fidelity graph fuzz

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# A folder counts as configured once CMake has generated it (a failed
# configure leaves a cache behind, but not cmake_install.cmake).
configure:
	@test -f $(BUILD)/cmake_install.cmake || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

# Checks: clang-tidy over src/ (with $(BUILD)'s compile database), clang-format
# over every source folder that exists, and the whole CI run (.ci/run).
.PHONY: tidy format format-check ci
FORMAT_FILES = $(shell find $(wildcard src tests tools bench fuzz) -type f \
                 \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

tidy: configure
	JOBS=$(JOBS) bash .ci/tidy $(BUILD)

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run -Werror $(FORMAT_FILES)

ci:
	JOBS=$(JOBS) bash .ci/run

# Builds only the program, then runs it in the foreground. Ctrl-C ends the
# program by its signal, as it should; the shell around it takes that as the
# expected end, so make does not report an "Interrupt" as if it had failed.
run: configure
	@cmake --build $(BUILD) --target railroad -j $(JOBS)
	@sh -c 'trap : INT; "$$0"; status=$$?; [ $$status -eq 130 ] || exit $$status' $(BUILD)/railroad

# The tests need GoogleTest. A folder configured without it is configured
# again (it may have been installed since); if it is still missing, say so.
TESTS_BUILT = grep -q '^RAILROAD_TESTS_BUILT:INTERNAL=ON$$' $(BUILD)/CMakeCache.txt
test: configure
	@$(TESTS_BUILT) || cmake -S . -B $(BUILD) >/dev/null
	@$(TESTS_BUILT) || { \
	  echo "make test: $(BUILD) has no tests: they need GoogleTest, which CMake did not find" \
	       "(or RAILROAD_TESTS is OFF)." >&2; \
	  echo "make test: install it (Debian: apt-get install libgtest-dev), then run make test again." >&2; \
	  exit 1; }
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Installed programs are optimised and without the assertions that the tested
# builds keep: a Release build, without the tests, in INSTALL_BUILD. `make
# release` builds it alone, so that `sudo make install` only copies.
release:
	@test -f $(INSTALL_BUILD)/cmake_install.cmake || cmake -S . -B $(INSTALL_BUILD) \
	  -DCMAKE_BUILD_TYPE=Release -DRAILROAD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(INSTALL_BUILD) -j $(JOBS)

install: release
	cmake --install $(INSTALL_BUILD) $(if $(PREFIX),--prefix $(PREFIX))
	@sed 's|^|$(abspath $(DESTDIR))|' $(INSTALL_BUILD)/install_manifest.txt \
	  > $(INSTALL_BUILD)/uninstall_manifest.txt

# Removes every file the last `make install` wrote: CMake's manifest has the
# paths without DESTDIR, so install keeps a copy with its DESTDIR in them.
uninstall:
	@test -f $(INSTALL_BUILD)/uninstall_manifest.txt || { \
	  echo "make uninstall: nothing to remove: make install has not run from $(INSTALL_BUILD)" >&2; \
	  exit 1; }
	cmake -DMANIFEST=$(INSTALL_BUILD)/uninstall_manifest.txt -DDESTDIR= -P cmake/uninstall.cmake
	@rm -f $(INSTALL_BUILD)/uninstall_manifest.txt

# Benchmarks in a Release build of their own; bench-run prints each ratio.
bench:
	@test -f $(BENCH_BUILD)/cmake_install.cmake || cmake -S . -B $(BENCH_BUILD) \
	  -DCMAKE_BUILD_TYPE=Release -DRAILROAD_BENCH=ON -DRAILROAD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)

bench-run: bench
	$(BENCH_BUILD)/bench/railroad_bench $(STRICT_FLAG) $(BENCH_FLAGS)

# The running railroad against a minimal program on the same timetable.
fidelity: configure
	cmake --build $(BUILD) --target railroad fidelity-baseline -j $(JOBS)
	python3 tools/fidelity --seconds $(FIDELITY_SECONDS) --build $(BUILD) $(STRICT_FLAG) \
	  $(FIDELITY_FLAGS)

# The README's train graph: the first 128 s (four circuits) of railroad-sim's sample seed, whose
# first 51 s are tests/fixtures/first-51-s.table and the README's sample (traveler 8 is left at
# PADOVA at 10 s). The tests read the seed from here (test_docs checks that all three agree).
GRAPH_SECONDS ?= 128.5
GRAPH_SEED ?= 62141
graph: all
	$(BUILD)/railroad-sim $(GRAPH_SECONDS) $(GRAPH_SEED) > $(BUILD)/train-graph.table
	$(BUILD)/railroad-graph < $(BUILD)/train-graph.table > $(BUILD)/train-graph.svg
	mv $(BUILD)/train-graph.svg docs/train-graph.svg

# The README's picture of railroad-view, captured again from a real run in tmux
# (tests/scripts/readme_view.sh; CTest's Readme.ViewPicture compares the two).
.PHONY: readme-view
readme-view: all
	bash tests/scripts/readme_view.sh $(BUILD)

# Every schedule of the train's first circuit, each class once (docs/explorer.md).
.PHONY: explore
EXPLORE_SECONDS ?= 16.5
explore: all
	./$(BUILD)/railroad-explore $(EXPLORE_FLAGS) $(EXPLORE_SECONDS)

clean:
	rm -rf $(sort $(BUILD) $(BENCH_BUILD) $(INSTALL_BUILD) $(BUILD_DIRS))

# The libFuzzer targets (clang++, ASan, UBSan), each run for FUZZ_SECONDS from
# the seeds in fuzz/corpus/NAME; what they learn stays in $(FUZZ_BUILD)/corpus,
# a finding in $(FUZZ_BUILD)/findings (and make fails). Runs go on from the
# corpus of the last run. Targets the configuration leaves out (no
# Boost.Context) are skipped with a line.
FUZZ_TARGETS = table graph schedule arguments
fuzz:
	@test -f $(FUZZ_BUILD)/cmake_install.cmake || cmake -S . -B $(FUZZ_BUILD) \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAILROAD_FUZZ=ON \
	  -DRAILROAD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@mkdir -p $(FUZZ_BUILD)/findings
	@for t in $(FUZZ_TARGETS); do \
	  test -x $(FUZZ_BUILD)/fuzz/fuzz_$$t || { echo "fuzz_$$t: not built (see the configure messages)"; continue; }; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "fuzz_$$t: $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t 2>$(FUZZ_BUILD)/fuzz_$$t.log || \
	    { tail -n 40 $(FUZZ_BUILD)/fuzz_$$t.log; echo "fuzz_$$t: a finding, in $(FUZZ_BUILD)/findings"; exit 1; }; \
	  grep -E '^(stat::number_of_executed_units|Done)' $(FUZZ_BUILD)/fuzz_$$t.log || true; \
	done
