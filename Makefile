# The front door: `make run` and `make test` install what is missing, build and go.
JOBS ?= $(shell nproc)
BUILD ?= build
RUN_BUILD ?= build-run
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_TARGETS := gatt fec sensor_packet gpx_import ride_csv strict_json stored_json request_text miio_reply strava_records update_check strava_answers
# The tests run with the two switches that the shipped configuration has off;
# `make run` builds the shipped configuration in a folder of its own.
CMAKE_FLAGS ?= -DTORVI_FEATURE_FAN=ON -DTORVI_FEATURE_FITNESS_TRENDS=ON

.PHONY: deps build run test check-format test-release test-slow test-asan test-tsan fuzz bench clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVI_SANITIZE=ON -DTORVI_BUILD_BENCH=OFF $(CMAKE_FLAGS)

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVI_SANITIZE_THREAD=ON -DTORVI_BUILD_BENCH=OFF $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(RUN_BUILD)/build.ninja:
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

run: deps $(RUN_BUILD)/build.ninja
	cmake --build $(RUN_BUILD) -j $(JOBS) --target torvi
	./$(RUN_BUILD)/torvi

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The tests that wait for real minutes (such as the fan's 90 s idle restore):
# named Slow…, they skip themselves unless TORVI_SLOW_TESTS is set.
test-slow: build
	cd $(BUILD) && TORVI_SLOW_TESTS=1 ctest --output-on-failure -R '\.Slow[A-Z]'

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the test programs that run code on several threads or
# event loops (TORVI_THREAD_TESTS in tests/CMakeLists.txt); the server they
# start is built with it too and stops at its first report.
test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
		ctest --output-on-failure -j $(JOBS)

check-format: deps
	@bash scripts/check-format.sh

# The readers of outside bytes under libFuzzer (clang, ASan, UBSan), each for
# FUZZ_SECONDS starting from the seeds in fuzz/corpus; new inputs go to the
# build dir only.
$(FUZZ_BUILD)/build.ninja:
	CXX=clang++-16 cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for t in $(FUZZ_TARGETS); do \
		echo "== fuzz_$$t ($(FUZZ_SECONDS) s)"; \
		mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
		dict=""; if [ -f fuzz/$$t.dict ]; then dict="-dict=fuzz/$$t.dict"; fi; \
		./$(FUZZ_BUILD)/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
			-print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/ $$dict \
			$(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t > $(FUZZ_BUILD)/fuzz_$$t.log 2>&1 \
			|| { tail -n 60 $(FUZZ_BUILD)/fuzz_$$t.log; exit 1; }; \
		grep -E '^stat::number_of_executed_units' $(FUZZ_BUILD)/fuzz_$$t.log || true; \
	done

test: check-format test-release test-asan test-tsan fuzz

bench: build
	@for b in $(BUILD)/bench/*/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.1; done

clean:
	rm -rf $(BUILD) $(RUN_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
