# The two set-up commands of the README, and the developers' extras.
#   make test   installs what is missing, builds, runs every test plainly and under ASan+UBSan
#   make demo   corvcli against a local relay and a local agent (see README)
#   make bench  installs the benchmarks' peers (.ci/bench/), builds and runs bench/ (release build),
#               then bench_client's far-link rows when root and /dev/net/tun allow the emulated network
#   make fuzz   builds tests/fuzz/ with clang and runs each target for FUZZ_SECONDS, reporting each
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CTEST_FLAGS ?= --output-on-failure --timeout 600 -j$(JOBS)

export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/tests/support/lsan.supp:print_suppressions=0

.PHONY: all deps build test test-plain test-asan bench fuzz demo format clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

test: test-plain test-asan

test-plain: build
	cd $(BUILD) && ctest $(CTEST_FLAGS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCORV_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && CORV_SANITIZED=1 ctest $(CTEST_FLAGS)

bench: deps
	scripts/install-deps .ci/bench/packages.txt
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCORV_BENCH=ON
	cmake --build $(BENCH_BUILD) -j$(JOBS)
	@set -e; for b in $$(find $(BENCH_BUILD)/bench -type f -name 'bench_*' -perm -u+x | sort); do \
	  echo "== $$b"; $$b; done
	@if [ "$$(id -u)" = 0 ] && [ -c /dev/net/tun ]; then \
	  echo "== $(BENCH_BUILD)/bench/client/bench_client, far link (bench/netlab)"; \
	  CORV_BENCH_FAR=1 $(BENCH_BUILD)/bench/client/bench_client; \
	else echo "== bench_client, far link: skipped (its emulated network needs root and /dev/net/tun)"; fi

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORV_FUZZ=ON -DCORV_SANITIZE=ON
	cmake --build $(FUZZ_BUILD) -j$(JOBS)
	scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

demo: deps
	@if [ -x scripts/demo ]; then scripts/demo; else echo "make demo: the client is not built yet"; exit 1; fi

format:
	find libnuvrek src manager tools tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
