# The commands a newcomer needs. Each one does its own set-up.
#   make demo    build everything, make a demo database, run jx-host on it
#   make test    the whole suite: native, ASan+UBSan, mipsel under qemu
#   make bench   Release build, then the benchmark table (also build/bench/bench.csv)
JOBS ?= $(shell nproc)
TEST_PRESETS ?= default asan mipsel

.PHONY: all setup build test test-% demo bench soak fuzz clean

all: build

build:
	scripts/setup.sh
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test:
	scripts/setup.sh mipsel fuzz
	@set -e; for p in $(TEST_PRESETS); do \
	  echo "=== $$p ==="; \
	  cmake --preset $$p >/dev/null; \
	  cmake --build --preset $$p -j $(JOBS); \
	  ctest --preset $$p -j $(JOBS); \
	done

test-%:
	scripts/setup.sh $(if $(filter mipsel,$*),mipsel,)
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j $(JOBS)
	ctest --preset $* -j $(JOBS)

# A fresh demo database from the writer stand-in, then two runs of the same
# sender: the first delivers the records as JSON lines on stdout, the second
# nothing, because the first left its progress in sent_id_table.
DEMO_BUILD ?= build/default
DEMO_DB = $(DEMO_BUILD)/demo/opcua.db
DEMO_RUN = $(DEMO_BUILD)/host/jx-host run --sender demo -o opcua_db=$(DEMO_DB) -o opcua_segments=2 --summary

demo: build
	@mkdir -p $(dir $(DEMO_DB))
	$(DEMO_BUILD)/sim/opcua-sim --db $(DEMO_DB) --recreate --count 5 --names temperature,pressure,flow --size 4-12
	@echo "--- first run: the records, two to a delivery ---"
	$(DEMO_RUN)
	@echo "--- second run: nothing new ---"
	$(DEMO_RUN)

bench:
	scripts/setup.sh bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target jx-bench
	build/bench/bench/jx-bench

clean:
	rm -rf build
