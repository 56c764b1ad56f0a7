# The commands a newcomer needs. Each one does its own set-up.
#   make demo    build the plugin and the tools, make a demo database, run jx-host on it
#   make install PREFIX=DIR  build everything, then install it under DIR (default /usr/local)
#   make test    the format and lint rules, then the whole suite: native, ASan+UBSan, mipsel under qemu, against real
#                libubox (ASan+UBSan), the device build (musl) with its smoke test,
#                a newcomer's clone in a folder only root enters, short fuzzer runs
#   make bench   Release builds, then the benchmark table with its goals (also build/bench/bench.csv and its
#                figures, build/bench/figures/*.svg)
#   make soak    the long crash and restart soak: jx-host killed at random, restarted
#   make fuzz    each fuzzer for FUZZ_SECONDS on all cores
# JOBS: how many jobs each build and test stage runs at once (default: every core).
JOBS ?= $(shell nproc)
TEST_PRESETS ?= default asan mipsel mipsel-musl
# After the presets, make test runs the fuzzers (clang, ASan+UBSan) for a
# short fixed time each and replays the inputs that once crashed them.
FUZZ_BUILD = build/fuzz
# The suite against real libubox, when a source folder (JX_LIBUBOX_SOURCE,
# default the snapshot in ../shared) or an installed libubox is at hand.
export JX_LIBUBOX_SOURCE ?= ../shared/third_party/libubox
UBOX_PRESET := $(if $(or $(wildcard $(JX_LIBUBOX_SOURCE)/blob.c),$(wildcard /usr/include/libubox/blobmsg.h /usr/local/include/libubox/blobmsg.h)),system-ubox)

.PHONY: all setup build install test test-% demo bench soak fuzz clean

all: build

build:
	scripts/setup.sh
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# The whole default build, then cmake --install of it: what is installed is
# built first, whatever an earlier make demo left unbuilt.
PREFIX ?= /usr/local

install: build
	cmake --install build/default --prefix $(PREFIX)

test:
	scripts/setup.sh mipsel mipsel-musl fuzz $(UBOX_PRESET)
	$(if $(UBOX_PRESET),,@echo "=== system-ubox: skipped: no libubox source at $(JX_LIBUBOX_SOURCE) (set JX_LIBUBOX_SOURCE) and no installed libubox ===")
	@echo "=== lint: clang-format and clang-tidy ==="
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)
	scripts/lint.sh build/default $(JOBS)
	@set -e; for p in $(TEST_PRESETS) $(UBOX_PRESET); do \
	  echo "=== $$p ==="; \
	  cmake --preset $$p >/dev/null; \
	  cmake --build --preset $$p -j $(JOBS); \
	  ctest --preset $$p -j $(JOBS); \
	done
	@echo "=== a clone in a folder only root enters: make demo, make install, the default suite ==="
	tests/install/private_clone.sh $(JOBS)
	@echo "=== fuzz ==="
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	ctest --test-dir $(FUZZ_BUILD) -j $(JOBS) --output-on-failure --no-tests=error

test-%:
	scripts/setup.sh $(filter mipsel mipsel-musl system-ubox,$*)
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j $(JOBS)
	ctest --preset $* -j $(JOBS)

# A fresh demo database from the writer stand-in, then two runs of the same
# sender: the first delivers the records as JSON lines on stdout, the second
# nothing, because the first left its progress in sent_id_table. Only what it
# runs is built; DEMO_TARGETS=all builds the whole tree.
DEMO_BUILD ?= build/default
DEMO_TARGETS ?= jx_input_opcua jx-host opcua-sim
DEMO_DB = $(DEMO_BUILD)/demo/opcua.db
DEMO_RUN = $(DEMO_BUILD)/host/jx-host run --sender demo -o opcua_db=$(DEMO_DB) -o opcua_segments=2 --summary

demo:
	scripts/setup.sh
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target $(DEMO_TARGETS)
	@echo "=== demo: opcua-sim writes 5 records into $(DEMO_DB); jx-host delivers them for sender 'demo',"
	@echo "=== two to a delivery, as JSON lines; a second run delivers nothing: the progress is kept"
	@echo "=== in the database's sent_id_table. Next: the tour in README.md."
	@mkdir -p $(dir $(DEMO_DB))
	$(DEMO_BUILD)/sim/opcua-sim --db $(DEMO_DB) --recreate --count 5 --names temperature,pressure,flow --size 4-12
	@echo "--- first run: the records, two to a delivery ---"
	$(DEMO_RUN)
	@echo "--- second run: nothing new ---"
	$(DEMO_RUN)

# The benchmark with our blob layer, which runs the table; the same against
# real libubox, as the system-ubox preset finds it (built from source by the
# set-up), when one is at hand; the mipsel cross build at -O2, counted under
# qemu, also against real libubox cross-built from its source when there is
# one; and the mipsel plugin at MinSizeRel, as the device build makes it.
BENCH_MIPSEL_UBOX := $(if $(wildcard $(JX_LIBUBOX_SOURCE)/blob.c),bench-mipsel-system-ubox)
BENCH_BUILDS = $(if $(UBOX_PRESET),--system-ubox-build build/bench-system-ubox) \
               --mipsel-build build/bench-mipsel --mipsel-minsize-build build/bench-mipsel-minsize \
               $(if $(BENCH_MIPSEL_UBOX),--mipsel-system-ubox-build build/bench-mipsel-system-ubox)

# The figures are drawn from the CSV by Debian's matplotlib, for Debian's
# python3 (another python3 may come first on PATH).
BENCH_PYTHON ?= /usr/bin/python3

bench:
	scripts/setup.sh mipsel bench $(UBOX_PRESET)
	$(if $(UBOX_PRESET),,@echo "make bench: no libubox source at $(JX_LIBUBOX_SOURCE) (set JX_LIBUBOX_SOURCE) and no installed libubox: only our blob layer is measured")
	@set -e; for p in bench $(if $(UBOX_PRESET),bench-system-ubox) bench-mipsel $(BENCH_MIPSEL_UBOX); do \
	  cmake --preset $$p >/dev/null; \
	  cmake --build --preset $$p -j $(JOBS) --target jx-bench; \
	done
	cmake --preset bench-mipsel-minsize >/dev/null
	cmake --build --preset bench-mipsel-minsize -j $(JOBS) --target jx_input_opcua
	build/bench/bench/jx-bench $(BENCH_BUILDS)
	$(BENCH_PYTHON) bench/plot.py build/bench/bench.csv build/bench/figures

# jx-host following opcua-sim's writes into a file, killed with SIGKILL at
# random moments and restarted, SOAK_ROUNDS times or for SOAK_SECONDS, then a
# final drain; in both journal modes, then once delivering to a mosquitto
# broker that is also restarted now and then. Nothing written may be missing.
# SOAK_SEED picks the kill moments; each run prints its figures.
SOAK_ROUNDS ?= 400
SOAK_SECONDS ?= 240
SOAK_SEED ?= 1
SOAK_TOOLS = --jx-host build/default/host/jx-host --sim build/default/sim/opcua-sim \
             --plugin build/default/jx_input_opcua.so

soak: export PYTHONPATH := $(CURDIR)/tests/support/python
soak: build
	@set -e; for j in wal delete; do \
	  python3 tests/live/soak.py $(SOAK_TOOLS) --journal $$j --rounds $(SOAK_ROUNDS) \
	    --seconds $(SOAK_SECONDS) --seed $(SOAK_SEED) --rate 2000 --max-alive 1.2; \
	done; \
	python3 tests/live/soak.py $(SOAK_TOOLS) --mqtt --rounds $(SOAK_ROUNDS) \
	  --seconds $(SOAK_SECONDS) --seed $(SOAK_SEED) --rate 2000 --max-alive 1.2

# Each fuzzer in fork mode on JOBS cores for FUZZ_SECONDS; the corpus grows in
# build/fuzz/fuzz/<fuzzer>-corpus, a crash is left beside it as
# <fuzzer>-crash-* (add it to fuzz/regressions/<corpus>/ once mended).
FUZZ_SECONDS ?= 300
FUZZERS = filter_lists db_id routine

fuzz:
	scripts/setup.sh fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@set -e; cd $(FUZZ_BUILD)/fuzz; for f in $(FUZZERS); do \
	  echo "=== fuzz_$$f ==="; \
	  ./fuzz_$$f -fork=$(JOBS) -max_total_time=$(FUZZ_SECONDS) -timeout=10 -artifact_prefix=fuzz_$$f- \
	    fuzz_$$f-corpus $(CURDIR)/fuzz/corpus/$$f; \
	done

clean:
	rm -rf build
