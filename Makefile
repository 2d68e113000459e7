# The front door: `make run` and `make test` install what is missing, build and go.
JOBS ?= $(shell nproc)
BUILD ?= build
RUN_BUILD ?= build-run
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
# A configure without the unity build, for the per-file tools only: its
# compile_commands.json has one entry per source file (clang-tidy, clangd).
TOOLS_BUILD ?= build-tools
# Seconds of fuzzing that `make fuzz` shares out evenly between the targets,
# so adding a target does not lengthen the run.
FUZZ_BUDGET ?= 240
# How many fuzz targets run at once, each for its share of the budget.
FUZZ_JOBS ?= $(JOBS)
# Most tests spend their time waiting for a program, a timer or the browser,
# so ctest runs twice as many of them as there are cores. Not more: at four
# per core the browser tests and Vitest starve on two cores and time out.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
# Every fuzz/fuzz_<name>.cpp is a target (fuzz/CMakeLists.txt finds them the same way).
FUZZ_TARGETS := $(patsubst fuzz/fuzz_%.cpp,%,$(wildcard fuzz/fuzz_*.cpp))
FUZZ_SECONDS ?= $(shell echo $$(( $(FUZZ_BUDGET) / $(words $(FUZZ_TARGETS)) )))
# The longest input each fuzz target may try (-max_len): past the largest
# limit the code under it guards, so that inputs reach it; fuzz/make_seeds.py
# writes seeds at and just past those limits.
FUZZ_MAX_LEN_fec := 64                     # 13-byte frames
FUZZ_MAX_LEN_gatt := 1024                  # attribute values of at most 512 bytes
FUZZ_MAX_LEN_gpx_import := 65536           # 1 000 points kept (more are thinned), 80-character names
FUZZ_MAX_LEN_http_connection := 163840     # 64 KiB header and trailer, 128 KiB read buffer (a chunk line)
FUZZ_MAX_LEN_miio_reply := 4096            # 2 048-byte datagrams, 2 016-byte payloads
FUZZ_MAX_LEN_pairing_cookie := 69632       # a Cookie field inside the 64 KiB header
FUZZ_MAX_LEN_raw_log_line := 4096          # one line; its 64 KiB bound is the log reader's
FUZZ_MAX_LEN_request_bodies := 139264      # 128 KiB JSON bodies
FUZZ_MAX_LEN_request_text := 69632         # Host and target inside the 64 KiB header
FUZZ_MAX_LEN_ride_csv := 139264            # read in 64 KiB blocks, records of at most 64 KiB
FUZZ_MAX_LEN_sensor_packet := 8192         # events of values up to 512 bytes
FUZZ_MAX_LEN_stored_json := 69632          # files read up to 64 KiB
FUZZ_MAX_LEN_strava_answers := 69632       # token, broker and athlete answers
FUZZ_MAX_LEN_strava_records := 69632       # the connection file's 64 KiB
FUZZ_MAX_LEN_strict_json := 139264         # 128 KiB JSON bodies
FUZZ_MAX_LEN_update_check := 69632         # 64 KiB replies
# The tests run with the two switches that the shipped configuration has off;
# `make run` builds the shipped configuration in a folder of its own.
CMAKE_FLAGS ?= -DTORVI_FEATURE_FAN=ON -DTORVI_FEATURE_FITNESS_TRENDS=ON
# The test builds keep line tables only (enough for backtraces and sanitizer
# reports): full debug info doubles the compile time of the Asio code. The
# benchmarks build in a folder of their own (`make bench`).
TEST_FLAGS := $(CMAKE_FLAGS) -DTORVI_BUILD_BENCH=OFF
# The program and its libraries build at -O2 as shipped; the test programs'
# own sources at -Og, which compiles them about 40 % faster.
RELEASE_TEST_FLAGS := $(TEST_FLAGS) "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DTORVI_TEST_CODE_FLAGS=-Og
# ThreadSanitizer builds at -O1, which compiles a third faster than -O2.
TSAN_TEST_FLAGS := $(TEST_FLAGS) "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DTORVI_TEST_CODE_FLAGS=-Og

.PHONY: deps build run test test-sanitizers check-format tidy compile-database test-release test-slow test-asan test-tsan fuzz bench clean \
	compile-release compile-asan compile-tsan compile-fuzz ctest-release ctest-asan ctest-tsan fuzz-runs

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(RELEASE_TEST_FLAGS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVI_SANITIZE=ON $(TEST_FLAGS) -DCMAKE_CXX_FLAGS_DEBUG=-g1

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVI_SANITIZE_THREAD=ON $(TSAN_TEST_FLAGS)

# The readers of outside bytes under libFuzzer (clang, ASan, UBSan), each for
# its share of FUZZ_BUDGET starting from the seeds in fuzz/corpus; new inputs go to the
# build dir only.
$(FUZZ_BUILD)/build.ninja:
	CXX=clang++-16 cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The steps of the passes below, without the dependency check.
compile-release: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

compile-asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

compile-tsan: $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)

compile-fuzz: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# One test per core: the browser tests need their cores, and they run alone.
ctest-release:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

ctest-asan:
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(TEST_JOBS)

# The server the ThreadSanitizer tests start is built with it too and stops at
# its first report.
ctest-tsan:
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
		ctest --output-on-failure -j $(TEST_JOBS)

fuzz-runs:
	@python3 fuzz/make_seeds.py $(FUZZ_BUILD)/seeds
	@$(MAKE) --no-print-directory --output-sync=target -j $(FUZZ_JOBS) $(addprefix fuzz-run-,$(FUZZ_TARGETS))

build: deps compile-release

$(RUN_BUILD)/build.ninja:
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

run: deps $(RUN_BUILD)/build.ninja
	cmake --build $(RUN_BUILD) -j $(JOBS) --target torvi
	./$(RUN_BUILD)/torvi

test-release: build
	@$(MAKE) --no-print-directory ctest-release

# The tests that wait for real minutes (such as the fan's 90 s idle restore):
# named Slow…, they skip themselves unless TORVI_SLOW_TESTS is set.
test-slow: build
	cd $(BUILD) && TORVI_SLOW_TESTS=1 ctest --output-on-failure -R '\.Slow[A-Z]'

test-asan: deps compile-asan
	@$(MAKE) --no-print-directory ctest-asan

# ThreadSanitizer over the test programs that run code on several threads or
# event loops (TORVI_THREAD_TESTS in tests/CMakeLists.txt).
test-tsan: deps compile-tsan
	@$(MAKE) --no-print-directory ctest-tsan

check-format: deps
	@bash scripts/check-format.sh

# Configured again each time, so that new files are in the database; nothing is built.
compile-database:
	@cmake -S . -B $(TOOLS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVI_UNITY_BUILD=OFF $(TEST_FLAGS) > /dev/null

# clang-tidy with the checks of .clang-tidy over app/; fails on any finding.
tidy: deps compile-database
	@bash scripts/tidy.sh $(TOOLS_BUILD) $(JOBS)

fuzz: deps compile-fuzz
	@$(MAKE) --no-print-directory fuzz-runs

# New inputs go to the first folder; the seeds of the other two are only read.
fuzz_max_len = $(strip $(FUZZ_MAX_LEN_$*))
fuzz-run-%:
	@echo "== fuzz_$* ($(FUZZ_SECONDS) s, inputs up to $(fuzz_max_len) bytes)"
	@test -n "$(fuzz_max_len)" || { echo "FUZZ_MAX_LEN_$* is not set in the Makefile"; exit 1; }
	@mkdir -p $(FUZZ_BUILD)/corpus/$* $(FUZZ_BUILD)/seeds/$*
	@dict=""; if [ -f fuzz/$*.dict ]; then dict="-dict=fuzz/$*.dict"; fi; \
	./$(FUZZ_BUILD)/fuzz_$* -max_total_time=$(FUZZ_SECONDS) -max_len=$(fuzz_max_len) -timeout=10 \
		-rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/ $$dict \
		$(FUZZ_BUILD)/corpus/$* fuzz/corpus/$* $(FUZZ_BUILD)/seeds/$* > $(FUZZ_BUILD)/fuzz_$*.log 2>&1 \
		|| { tail -n 60 $(FUZZ_BUILD)/fuzz_$*.log; exit 1; }
	@grep -E '^stat::number_of_executed_units' $(FUZZ_BUILD)/fuzz_$*.log || true
	@printf 'largest input: %s bytes loaded at the start, %s bytes found in this run\n' \
		"$$(sed -n 's/.*seed corpus: .* max: \([0-9]*\)b.*/\1/p' $(FUZZ_BUILD)/fuzz_$*.log)" \
		"$$(sed -n 's/.* L: \([0-9]*\)\/.*/\1/p' $(FUZZ_BUILD)/fuzz_$*.log | sort -n | tail -n 1)"

# The developer's check before a commit: the style, then the release build
# (the program with both switches on and in the shipped configuration) and
# every test against it.
test: check-format test-release

# What CI runs after `make test`: the same tests under ASan/UBSan and
# ThreadSanitizer, and the fuzzers. The sanitizer passes' tests mostly wait,
# so they run while the next pass compiles. Each stage's output shows when it ends.
test-sanitizers: deps
	@$(MAKE) --no-print-directory compile-asan
	@$(MAKE) --no-print-directory --output-sync=target -j 2 ctest-asan compile-tsan
	@$(MAKE) --no-print-directory --output-sync=target -j 2 ctest-tsan compile-fuzz
	@$(MAKE) --no-print-directory fuzz-runs

$(BENCH_BUILD)/build.ninja:
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVI_BUILD_TESTS=OFF $(CMAKE_FLAGS)

bench: deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench/*/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.1; done

clean:
	rm -rf $(BUILD) $(RUN_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(TOOLS_BUILD)
