# make demo: the main job on the embedded example mailbox.
# make test: every test, under ASan + UBSan and in a normal build.
JOBS ?= 2
# Tests side by side: about a third of a test's time goes in waiting for a
# server, the disk or a child process, so twice the processors keeps them
# busy (the two test runs took 129 s at -j2, 102 s at -j4 here).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
BUILD ?= build
# The sanitizer build (clang): ASan, UBSan and libFuzzer's coverage; it runs
# the fuzz targets and the whole test suite.
ASAN_BUILD ?= build-asan
# Leaks inside libraries that are not ours (tools/lsan.supp says which).
LSAN_OPTIONS ?= suppressions=$(CURDIR)/tools/lsan.supp
# Line tables are all a sanitizer's report needs, and much cheaper to build
# than full debug information.
ASAN_OPT_FLAGS ?= -O2 -gline-tables-only -DNDEBUG
# The normal build: line tables and function names, enough for a backtrace
# from a core file; full debug information would cost a third of the
# build's time (its variable tracking at -O2).
OPT_FLAGS ?= -O2 -g1 -DNDEBUG
# make fuzz: each target this long; make test runs each briefly.
FUZZ_SECONDS ?= 300

.PHONY: bench-build bench-peers bench-imap bench-latency demo-imap all deps build package test test-normal test-asan asan-build fuzz-build demo demo-graph bench fuzz format clean

all: build

deps:
	@bash tools/install-deps.sh

# Benchmarks are built apart (bench-build), never in a test build.
build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(OPT_FLAGS)" -DMAILGATE_BENCH=OFF
	cmake --build $(BUILD) -j$(JOBS)

# The Debian package (build/mailgate_*.deb), its dependencies computed from
# what the programs link.
package: build
	cmake --build $(BUILD) --target package

# Two builds: the sanitizer build runs the fuzz smoke pass and every test,
# then the normal build runs every test, so its summary closes the output.
test: test-asan test-normal

test-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(TEST_JOBS)

asan-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(ASAN_OPT_FLAGS)" -DMAILGATE_FUZZ=ON -DMAILGATE_BENCH=OFF

test-asan: asan-build
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	LSAN_OPTIONS=$(LSAN_OPTIONS) bash fuzz/run.sh $(ASAN_BUILD)/bin 5
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=$(LSAN_OPTIONS) \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(TEST_JOBS)

fuzz-build: asan-build
	cmake --build $(ASAN_BUILD) -j$(JOBS) --target fuzz_targets

fuzz: fuzz-build
	LSAN_OPTIONS=$(LSAN_OPTIONS) bash fuzz/run.sh $(ASAN_BUILD)/bin $(FUZZ_SECONDS)

demo: build
	bash examples/demo.sh $(BUILD)/bin

# The same job through Microsoft Graph: the Graph contract server and the
# OAuth2 token service on loopback, started and stopped by their pids.
demo-graph: build
	bash examples/demo-graph.sh $(BUILD)/bin

# The same job through local IMAP, SMTP and OAuth2 servers on loopback.
demo-imap: build
	bash examples/demo-imap.sh $(BUILD)/bin

# The HTML scan from 1 KB to 1 GB, the streaming file conversion at 50 MB
# and 1 GB, the load of ten thousand polls, and the peak memory of a poll
# taking in a 200 MB attachment and one taking in a 100 MB text body.
bench-build: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DMAILGATE_BENCH=ON
	cmake --build build-release -j$(JOBS) --target html_scan_bench poll_load html_convert html_gen attachment_peak

bench: bench-build
	build-release/bin/html_scan_bench
	bash bench/html_file_bench.sh build-release
	build-release/bin/poll_load
	build-release/bin/attachment_peak
	build-release/bin/attachment_peak --text-body

# The whole conversion of a 50 MB body against the converters a user would
# otherwise reach for (installs them when missing).
bench-peers: bench-build
	bash bench/compare_peers.sh build-release

# Our whole poll over IMAP against mbsync copying the same 1,000 mails.
bench-imap: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
	cmake --build build-release -j$(JOBS) --target mailgate mailbox_connector eo32driver hosted_servers
	bash bench/imap_bench.sh build-release

# From delivery to record under `poll --watch 60`, notifications on and off,
# over a Maildir, Dovecot and the Graph contract server on loopback (five
# mails a run: about nine minutes a store). LATENCY_ARGS picks, say
# "--stores maildir --mails 20".
LATENCY_ARGS ?=
bench-latency: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DMAILGATE_BENCH=ON
	cmake --build build-release -j$(JOBS) --target latency_bench mailgate mailbox_connector eo32driver
	build-release/bin/latency_bench $(LATENCY_ARGS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-release fuzz/work
