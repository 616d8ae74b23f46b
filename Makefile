# make run   install what is missing, build release, start the main job
# make test  install, build with sanitizers, run every test
# make bench release build, run the benchmarks

JOBS ?= $(shell nproc)
RELEASE := build/release
TESTDIR := build/test

.PHONY: deps run build test bench format clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLV_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

run: build
	scripts/run-workbench $(RELEASE)/cmd/tolv-client/tolv-client

test: deps
	@cmake -S . -B $(TESTDIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLV_SANITIZE=ON -DTOLV_BUILD_TESTS=ON >/dev/null
	@cmake --build $(TESTDIR) -j $(JOBS)
	cd $(TESTDIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLV_BUILD_TESTS=OFF -DTOLV_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done
	@bench/service/run.sh build/bench/cmd/tolv-client/tolv-client
	@bench/diagnostics/run.sh build/bench/cmd/tolv-client/tolv-client

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
