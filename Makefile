# make run   install what is missing, build release, start the main job
# make test  install, build with sanitizers, run every test
# make test-run  run every test of the sanitized build already there
# make bench release build, run the benchmarks (installs Go and nginx as references)
# make fuzz  clang build of the fuzz targets, each run FUZZ_SECONDS (never part of make test)

JOBS ?= $(shell nproc)
# Most tests wait on the programs, sockets and timers they drive far more
# than they compute, so four more run at once than there are cores: on two
# cores the suite's six at once keep both busy most of the time.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 4 )))
RELEASE := build/release
TESTDIR := build/test
# The tests and the programs they drive start python3 a great many times.
# They take the system's own, the one the packages of scripts/install-deps
# serve and the guest has, even where a version manager's shim comes first
# on PATH: such a shim costs a tenth of a second or more of CPU at every start.
TEST_BIN := $(CURDIR)/$(TESTDIR)/test-bin

.PHONY: deps run build test test-run bench fuzz format clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLV_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

run: build
	scripts/run-workbench $(RELEASE)/cmd/tolv-client/tolv-client

test: deps
	@cmake -S . -B $(TESTDIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLV_SANITIZE=ON -DTOLV_BUILD_TESTS=ON -DQUILLBOX_TEST_HOOKS=ON >/dev/null
	@cmake --build $(TESTDIR) -j $(JOBS)
	@$(MAKE) --no-print-directory test-run

# The tests of a built test folder, as make test runs them.
test-run:
	@mkdir -p $(TEST_BIN) && if [ -x /usr/bin/python3 ]; then ln -sfn /usr/bin/python3 $(TEST_BIN)/python3; fi
	cd $(TESTDIR) && PATH="$(TEST_BIN):$$PATH" ctest --output-on-failure -j $(TEST_JOBS)

bench: deps
	@scripts/install-bench-deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLV_BUILD_TESTS=OFF -DTOLV_BUILD_BENCH=ON -DQUILLBOX_TEST_HOOKS=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done
	@bench/service/run.sh build/bench/cmd/tolv-client/tolv-client
	@bench/service/fullmode.sh build/bench/cmd/tolv/tolv build/bench/cmd/tolv-client/tolv-client \
	  build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness
	@bench/service/account.sh build/bench/cmd/tolv/tolv build/bench/bench/account/account_bench_helper
	@bench/service/claude_accounts.sh build/bench/cmd/tolv/tolv \
	  build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness
	@bench/service/desktop.sh build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness
	@bench/service/terminal.sh build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness \
	  build/bench/bench/terminal/terminal_client build/bench/bench/terminal/bare_relay
	@bench/display/run.sh build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness \
	  build/bench/bench/display/display_client build/bench/cmd/tolv-client/tolv-client
	@bench/hostile/run.sh build/bench/cmd/tolv-client/tolv-client build/bench/bench/hostile/hostile_flood
	@bench/diagnostics/run.sh build/bench/cmd/tolv-client/tolv-client
	@bench/desktop/run.sh build/bench/cmd/tolv-client/tolv-client
	@bench/remote/run.sh build/bench/cmd/tolv-client/tolv-client build/bench/bench/remote/remote_rig build/bench/bench/remote_service/remote-service-fixture
	@bench/sftp/run.sh build/bench/bench/fixtures/sftp-share
	@bench/projects/run.sh build/bench/bench/fixtures/standin_guest/standin-guest build/bench/bench/fixtures/sftp-share
	@bench/projects/requests.py build/bench/bench/fixtures/sftp-share
	@bench/projects/upload.sh build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness build/bench/cmd/tolv-client/tolv-client
	@bench/metaclean/run.sh build/bench/tests/tools/metaclean/metaclean
	@bench/proxy/import_config.sh build/bench/bench/proxy/proxy_bench_helper
	@bench/proxy/core.sh build/bench/bench/proxy/core_bench_helper build/bench/tests/tools/proxy-store/proxy-store \
	  build/bench/tests/tools/proxy-core/fake-proxy-core
	@bench/guest/desktop.sh build/bench/tests/tools/guest-scripts/guest-scripts
	@bench/guest/browser.sh build/bench/tests/tools/guest-scripts/guest-scripts
	@bench/browser/controller.sh build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness
	@bench/desktops/run.sh build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness
	@build/bench/bench/egress/bench_doh_merge
	@bench/hosttools/run.sh build/bench/bench/hosttools/hosttools_bench
	@bench/hosttools/plugins.sh build/bench/bench/hosttools/plugin_servers_bench
	@bench/plugins/manifest_market.sh build/bench/bench/plugins/plugins_bench
	@bench/plugins/host_tools_view.sh build/bench/cmd/tolv/tolv
	@bench/plugins/drafts_bridge.sh build/bench/bench/plugins
	@bench/plugins/plugin_sync.sh build/bench/bench/plugins/plugin_sync_bench
	@bench/egress/run.sh build/bench/tests/tools/netprobe/tolv-netprobe
	@bench/environment/guest_link.sh build/bench/tests/tools/guest-link/guest-link build/bench/bench/fixtures/standin_guest/standin-guest
	@bench/service/bringup.sh build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness \
	  build/bench/bench/environment/bringup_bench_helper
	@bench/environment/storage_copy.sh build/bench/bench/environment/storage_copy_bench_helper build/bench/cmd/tolv/tolv
	@bench/agent/run.sh build/bench/cmd/tolv/tolv
	@bench/agent/socket.sh build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness \
	  build/bench/bench/agent/agent_socket_client
	@bench/guestmedia/run.sh build/bench/bench/guestmedia/guestmedia_bench_helper
	@bench/phone/link.sh build/bench/bench/phone/phone_link_bench
	@bench/vm/config.sh build/bench/tests/tools/vm-config/vm-config build/bench/bench/vm/vm_fyaml_ref
	@bench/vm/drivers.sh build/bench/tests/tools/vm-driver/vm-driver
	@bench/vm/usernet.sh build/bench/tests/tools/usernet/tolv-usernet
	@bench/shell/run.py build/bench/shell/quillbox build/bench/bench/shell/bare-window build/bench/cmd/tolv-client/tolv-client build/bench/bench/fixtures/fake-control-plane/fake-control-plane build/bench/bench/fixtures/quillbox-invoke/quillbox-invoke

FUZZ_SECONDS ?= 600
FUZZ_CXX ?= clang++-16
FUZZ_TARGETS := json_fuzz http_server_fuzz websocket_fuzz sftp_packet_fuzz dns_message_fuzz
FUZZ_TARGETS += jpeg_fuzz png_fuzz gif_fuzz webp_fuzz xmp_fuzz
FUZZ_TARGETS += tiff_fuzz bmff_fuzz flac_fuzz mp3_fuzz wav_fuzz
FUZZ_TARGETS += pdf_fuzz zipdoc_fuzz
FUZZ_TARGETS += archive_fuzz sanitize_bytes_fuzz
FUZZ_TARGETS += imaging_png_fuzz imaging_jpeg_fuzz imaging_webp_fuzz imaging_bmp_fuzz

fuzz: deps
	@scripts/install-fuzz-deps
	@cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@fuzz/run.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
