# Set-up, build, serve and test. Every target installs what is missing first.
BUILD      ?= build
TESTBUILD  ?= build/sanitize
JOBS       ?= $(shell nproc)
SERVE_ARGS ?=

# Let ccache share results between checkouts at different paths.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all setup build build-test serve test bench clean

all: build

setup:
	@scripts/setup.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTINDREL_TESTS=OFF -DTINDREL_BENCH=OFF

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tindrel-server

serve: build
	./$(BUILD)/tindrel-server --serve $(SERVE_ARGS)

$(TESTBUILD)/CMakeCache.txt:
	cmake -S . -B $(TESTBUILD) -DCMAKE_BUILD_TYPE=Debug -DTINDREL_SANITIZE=ON -DTINDREL_WERROR=ON -DTINDREL_BENCH=OFF

build-test: setup $(TESTBUILD)/CMakeCache.txt
	cmake --build $(TESTBUILD) -j $(JOBS)

# Tests run under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build-test
	cd $(TESTBUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

bench:
	@scripts/setup.sh bench
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTINDREL_TESTS=OFF -DTINDREL_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
