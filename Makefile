# Quick start: `make run` builds the program alone and starts Veltrano (its window, or the background server without a display), `make test` builds everything and runs the tests.
# Both install missing Debian packages first (scripts/install-deps): `make run`
# the build and run lists, `make test` the test list too. That install is the
# one step that needs root (sudo); the program runs as the user who starts it.
BUILD ?= build
# As many jobs as the cores and the free memory hold (1.5 GB each): the
# build's own pools (CMakeLists.txt) share the compiles and links out of the
# same memory, and the tests that run side by side need about as much.
JOBS ?= $(shell awk -v c=$$(nproc) '/^MemAvailable:/ { j = int($$2 / 1536000); if (j > c) j = c; if (j < 1) j = 1; print j }' /proc/meminfo)
CMAKE_FLAGS ?=
# DEBUG_INFO=ON keeps debug info (off by default: most of a build's size);
# read when the build folder is first configured.
ifneq ($(DEBUG_INFO),)
CMAKE_FLAGS += -DVELTRANO_DEBUG_INFO=$(DEBUG_INFO)
endif
ifeq ($(CI),true)
# A fresh CI machine's disk is small and its cache is empty: no debug info
# (it is most of the build's size) and no compiler cache.
CMAKE_FLAGS += -DVELTRANO_WERROR=ON -DVELTRANO_DEBUG_INFO=OFF
export CCACHE_DISABLE = 1
endif

.PHONY: all deps test-deps configure build test run install fuzz clean

all: build

deps:
	@bash scripts/install-deps build run

test-deps:
	@bash scripts/install-deps build run test

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: test-deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Builds only the program (veltrano_program: no tests, no benches). With a
# display: the background server in the background and the home window in the
# foreground, told that a server runs (--no-server: it starts no second one);
# the server stops when the window's process ends. Without one: the
# background server in the foreground (Ctrl-C stops it). ARGS replaces --server.
ARGS ?= --server
WINDOW_ARGS = $(if $(filter --server,$(firstword $(ARGS))),--no-server)
run: configure
	@if [ "$$(id -u)" -eq 0 ]; then echo "Veltrano: running as root. Only installing the packages needs root; the program runs as the user who starts it, so make run needs no sudo once they are in."; fi
	cmake --build $(BUILD) -j $(JOBS) --target veltrano_program
ifeq ($(strip $(DISPLAY)$(WAYLAND_DISPLAY)),)
	@echo "Veltrano: no display (DISPLAY and WAYLAND_DISPLAY are unset): running the background server in the foreground"; $(BUILD)/host/veltrano $(ARGS)
else
	$(BUILD)/host/veltrano $(ARGS) & server=$$!; trap 'kill $$server 2>/dev/null; wait $$server 2>/dev/null' EXIT INT TERM; $(BUILD)/host/veltrano $(WINDOW_ARGS)
endif

# Below the configured prefix (/usr/local unless -DCMAKE_INSTALL_PREFIX, where
# the desktop finds the entry, the link handler and the icons), or PREFIX.
# Builds what `make run` builds and nothing more (after it, nothing).
install: configure
	cmake --build $(BUILD) -j $(JOBS) --target veltrano_program
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# Coverage-guided fuzzing: a clang build of its own with every library
# instrumented, then each fuzz target for FUZZ_SECONDS on a corpus folder of
# its own in $(FUZZ_BUILD)/corpus.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = peer_message_fuzz rendezvous_message_fuzz ipc_data_fuzz
fuzz:
	@bash scripts/install-deps build fuzz
	test -f $(FUZZ_BUILD)/build.ninja || CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVELTRANO_FUZZ=ON -DVELTRANO_BENCH=OFF -DVELTRANO_DEBUG_INFO=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	set -e; for t in $(FUZZ_TARGETS); do mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/tests/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(FUZZ_BUILD)/corpus/$$t; done

clean:
	rm -rf $(BUILD)
