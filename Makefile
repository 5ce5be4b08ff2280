# Thin targets over CMake. `make run` joins the example tables, `make check`
# runs the whole test suite (plain and sanitizer builds).
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
DEPS       := cmake g++ make pkg-config libshp-dev libgtest-dev

.PHONY: all deps build run check test asan install clean

all: build

deps:
	@sh scripts/install-deps.sh $(DEPS)

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/tabweld PLACE_ID ID examples/places examples/stats $(BUILD)/joined
	@echo "Joined examples/places.dbf and examples/stats.dbf into $(BUILD)/joined.dbf"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTABWELD_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

check: test asan

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
