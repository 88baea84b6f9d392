# Every target does its own set-up, so each works on a fresh Debian 12 machine.
PRESET ?= release
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench format clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# The relay in the foreground; Ctrl+C stops it in order.
run: build
	./build/$(if $(filter release,$(PRESET)),,$(PRESET)/)vrx-relay

test: build
	ctest --preset $(PRESET) -j $(JOBS)

test-%:
	$(MAKE) test PRESET=$*

# Side-by-side benchmarks (about ten minutes); writes docs/performance.md and its chart.
bench: build
	scripts/install-deps --bench
	python3 bench/run.py --build build

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
