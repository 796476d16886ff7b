# Varnelle — the two commands a new user needs:
#   make demo   set up, build and watch a whole charge cycle on the simulated Mac
#   make test   set up, build and pass every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test demo clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@DEMO_SECONDS="$(DEMO_SECONDS)" DEMO_SPEED="$(DEMO_SPEED)" bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-*
