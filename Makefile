# Quick start: `make run` builds and starts the Veltrano background server, `make test` builds and runs the tests.
# Both install missing Debian packages first (scripts/install-deps).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DVELTRANO_WERROR=ON
endif

.PHONY: all deps configure build test run clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The background server in the foreground (Ctrl-C stops it); ARGS replaces --server.
ARGS ?= --server
run: build
	$(BUILD)/host/veltrano $(ARGS)

clean:
	rm -rf $(BUILD)
