# Quick start (as root on Debian 12):
#   make run     install what is missing, build, start kavrin-sh
#   make test    install what is missing, build with sanitizers, run every test
# Also: make run PROG=kavrin-gptgrow ARGS="-n disk.img", make bench [BENCH=gptgrow],
#       make fuzz [FUZZ_SECONDS=30] [FUZZ=target...], make install DESTDIR=/tmp/root,
#       make format.

BUILD      ?= build
TEST_BUILD ?= build-test
BENCH_BUILD ?= build-bench
PROG       ?= kavrin-sh
ARGS       ?=
BENCH      ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_JOBS  ?= $(shell n=$$(($$(nproc) / 2)); [ $$n -lt 1 ] && n=1; echo $$n)
FUZZ       ?=
# Many tests wait on terminals, timers and namespaces rather than the CPU, so
# run at least 8 at once even on a small machine.
JOBS       ?= $(shell n=$$(nproc); [ $$n -lt 8 ] && n=8; echo $$n)

.PHONY: deps build run test bench fuzz install format clean

deps:
	@tools/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIN_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)

run: build
	@if [ ! -x $(BUILD)/bin/$(PROG) ]; then \
	    echo "make run: $(PROG) is not built yet; built programs:" $$(ls $(BUILD)/bin 2>/dev/null); \
	    echo "make run: choose one with PROG=NAME"; exit 1; fi
	@exec $(BUILD)/bin/$(PROG) $(ARGS)

test: deps
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVRIN_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD)
	@cd $(TEST_BUILD) && ctest --output-on-failure --timeout 600 -j $(JOBS)

bench: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRIN_TESTS=OFF -DKAVRIN_UDEVD_BENCH=ON -DKAVRIN_MIXER_BENCH=ON -DKAVRIN_INSTALLER_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD)
	@bench/run $(BENCH_BUILD)/bin $(BENCH)

# The fuzz targets need clang's libFuzzer; only they and what they link are
# built. Each runs FUZZ_SECONDS over a copy of its seed corpus.
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	    -DKAVRIN_FUZZ=ON -DKAVRIN_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) --target kavrin_fuzz_targets
	@tools/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ)

install: build
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD)

format:
	@git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
