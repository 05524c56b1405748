# The whole set-up is `make run` or `make test`; everything else is a building block.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 15
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc)

.PHONY: deps build run test test-unit test-asan test-tsan test-fuzz fuzz clean format demo bench package

deps:
	scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	scripts/run.sh $(BUILD)/src/lumivar $(ARGS)

# On this machine's loopback (discovery limited to lo); ISOLATED=1 keeps it all in a private
# network namespace instead.
demo: deps build
	LUMIVAR_DEMO_ISOLATED=$(ISOLATED) scripts/demo.sh $(BUILD)/src/lumivar \
	  $(BUILD)/tools/forwarder-sim/forwarder-sim $(BUILD)/tools/sample-view/sample-view.zip

# lumivar_<version>_<arch>.deb in $(BUILD), from the build above (stripped as it is packed).
package: deps build
	cd $(BUILD) && cpack -G DEB

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j 1
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-fuzz

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMIVAR_SANITIZE=ON \
	  -DLUMIVAR_WITH_GTK=OFF $(CMAKE_ARGS)

test-asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j 1 -L unit

# ThreadSanitizer: the suites whose subsystems run threads against real brokers and sockets.
TSAN_SUITES = unit_bridge unit_discovery unit_accounts unit_library unit_store unit_audit
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVAR_TSAN=ON \
	  -DLUMIVAR_WITH_GTK=OFF $(CMAKE_ARGS)

test-tsan: $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_SUITES)
	cd $(TSAN_BUILD) && \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j 1 -R '^(unit_bridge|unit_discovery|unit_accounts|unit_library|unit_store|unit_audit)$$'

# libFuzzer targets (clang 16: clang 14 has no std::source_location). `make test` replays the kept
# crash inputs and fuzzes each target briefly; `make fuzz FUZZ_SECONDS=600` is the long run.
$(FUZZ_BUILD)/build.ninja:
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DLUMIVAR_FUZZ=ON -DLUMIVAR_WITH_GTK=OFF $(CMAKE_ARGS)

test-fuzz: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz: deps test-fuzz

# Benchmarks (optimised build, private network namespace); figures go to docs/performance.md.
bench: deps build
	bench/reader_bench.sh $(BUILD) 2000
	bench/bridge_bench.sh $(BUILD) 10
	bench/fanout.sh $(BUILD) 60
	bench/view_files.sh $(BUILD) 3
	bench/import.sh $(BUILD) 3
	bench/footprint.sh $(BUILD) 5
	node bench/ui_bundle.mjs
	scripts/isolated node bench/ui_paint.mjs

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' 'fuzz/*.cpp' 'fuzz/*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
