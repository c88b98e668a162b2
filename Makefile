# Front door: `make run` and `make test` do everything on a fresh Debian 12 machine.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
STATE_DIR ?= $(HOME)/.local/share/orvanthedb-lumora
PORT ?= 8080
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps deps-test deps-bench configure build run test test-cpp test-web test-e2e fuzz soak bench clean

all: build

deps:
	@bash scripts/install_deps.sh build

deps-test:
	@bash scripts/install_deps.sh test

deps-bench:
	@bash scripts/install_deps.sh bench

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orvanthedb-lumora
	@echo "built $(BUILD_DIR)/orvanthedb-lumora"

# Starts the server on port $(PORT); the cluster list persists in $(STATE_DIR)/state.hcl.
run: build
	@bash scripts/run_server.sh $(BUILD_DIR)/orvanthedb-lumora "$(STATE_DIR)" $(PORT)

test: deps-test configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	$(MAKE) --no-print-directory test-cpp test-web test-e2e

test-cpp:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-web:
	@if [ -x scripts/test_web.sh ]; then bash scripts/test_web.sh; fi

test-e2e:
	@if [ -x scripts/test_e2e.sh ]; then bash scripts/test_e2e.sh $(BUILD_DIR); fi

# Long runs, kept out of `make test`.
fuzz: deps-test
	@bash scripts/fuzz.sh $${FUZZ_SECONDS:-600}

soak: deps-test build
	@if [ -x scripts/soak.sh ]; then bash scripts/soak.sh $(BUILD_DIR); else echo "no soak runs yet"; fi

bench: deps-bench build
	@bash bench/run_all.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
