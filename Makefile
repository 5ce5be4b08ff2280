# Thin targets over CMake; `make help` lists them by who needs them. `make
# run` joins the example tables, `make check` runs the whole test suite
# (plain and sanitizer builds). The checks that need what a machine may lack
# (check-libs, check-libcxx, check-windows, check-qgis, readers, fuzz-smoke)
# fail under CI=true when they cannot run, and otherwise skip with a line
# saying why (scripts/cannot-run.sh). `deps` and `fuzz-build` are steps of
# other targets (and of scripts/fuzz-smoke.sh), not for use by hand.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
DEPS       := cmake g++ make pkg-config libshp-dev libgtest-dev

.PHONY: all help deps build run check test asan install clean

all: build

help:
	@echo 'Using tabweld:'
	@echo '  make, make build           build build/ (RelWithDebInfo): build/tabweld'
	@echo '  make run                   join the example tables into build/joined.dbf'
	@echo '  make install               install the build (cmake --install build)'
	@echo '  make clean                 remove every folder the targets make'
	@echo 'Checking a change (JOBS=N sets the parallelism):'
	@echo '  make check                 the tests of the plain build (make test) and of the sanitizer build (make asan)'
	@echo '  make check-large           an output beyond 4 GiB'
	@echo '  make check-libs            the suite against every shapelib release'
	@echo '  make check-libcxx          the clang and libc++ build and its tests'
	@echo '  make readers               the output read back with GDAL and dbfread; the README'"'"'s commands run'
	@echo '  make fuzz, fuzz-smoke      fuzzing for FUZZ_SECONDS per target, or CI'"'"'s short run'
	@echo '  make bench, bench-smoke    the benchmark (bench/README.md), or CI'"'"'s short run'
	@echo 'Windows:'
	@echo '  make windows               cross-build build-windows/tabweld.exe'
	@echo '  make check-windows         the suite under Wine, and its joins against the Linux build'"'"'s'
	@echo '  make bench-windows         the Windows build under Wine against the Linux build'
	@echo 'QGIS plugin:'
	@echo '  make check-qgis            the plugin'"'"'s tests, headless'
	@echo '  make check-windows-qgis    the plugin'"'"'s Cancel on Windows, under Wine'
	@echo '  make qgis-screenshots      the README'"'"'s QGIS pictures'
	@echo 'Releases:'
	@echo '  make package               the Debian package, in build-package/'
	@echo '  make windows-zip           the Windows download, checked in a fresh Wine prefix'
	@echo '  make qgis-plugin           the plugin'"'"'s zip; make qgis-plugin-ready fails unless it can be uploaded'
	@echo '  make windows-qgis-plugin   the plugin carrying tabweld.exe, for offline installs'

deps:
	@sh scripts/install-deps.sh $(DEPS)

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/tabweld PLACE_ID ID examples/places examples/stats $(BUILD)/joined
	@echo "Joined examples/places.dbf and examples/stats.dbf into $(BUILD)/joined.dbf"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE large

asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTABWELD_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE large

check: test asan

# The large group (label "large"): an output beyond 4 GiB, written and
# checked in a temporary folder, built in a folder of its own so that the
# ordinary build never carries it.
LARGE_BUILD ?= build-large

.PHONY: check-large

check-large: deps
	cmake -S . -B $(LARGE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABWELD_LARGE_TESTS=ON
	cmake --build $(LARGE_BUILD) -j $(JOBS) --target large_test
	ctest --test-dir $(LARGE_BUILD) --output-on-failure -L large

# Every shapelib release: `make check-libs` builds each release whose sources
# lie in ../shared/shapelib beside the clone (SHAPELIB_SOURCES) and the
# project against it under $(BUILD)/shapelib-releases/, runs the whole suite
# there and checks that its tool joins tables exactly as this build's.
.PHONY: check-libs check-libcxx

check-libs: build
	sh scripts/check-libs.sh $(BUILD) $(JOBS)

# The clang and libc++ build (the standard library of macOS and the BSDs),
# with GoogleTest built from its sources against libc++
# (scripts/check-libcxx.sh).
LIBCXX_BUILD ?= build-libcxx
GTEST_SOURCE ?= /usr/src/googletest

check-libcxx: deps
	sh scripts/check-libcxx.sh $(LIBCXX_BUILD) $(JOBS) $(GTEST_SOURCE)

install: build
	cmake --install $(BUILD)

# Every folder the targets make: the build folders, the benchmark's results
# and its mapshaper, and the stage logs of .ci/run.
clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(LARGE_BUILD) $(LIBCXX_BUILD) $(PACKAGE_BUILD) $(FUZZ_BUILD) $(WIN_BUILD) $(RELEASE_DIR) \
	    bench/results bench/.mapshaper build-ci

# The GIS toolchain: `make readers` joins the example tables and reads the
# output back with GDAL and Python's dbfread (installed when missing), then
# runs the README's commands for a layer made from CSV files and checks the
# join; `make package` builds the Debian package
# $(PACKAGE_BUILD)/tabweld_<version>_<arch>.deb in a build folder of its own,
# its files and archives dated the last commit's time (SOURCE_DATE_EPOCH),
# so that two builds give the same bytes.
PACKAGE_BUILD ?= build-package

.PHONY: readers package

readers: build
	sh tests/readers/check_readers.sh $(BUILD)/tabweld

package: deps
	@sh scripts/install-deps.sh dpkg-dev
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABWELD_PACKAGE=ON -DBUILD_TESTING=OFF \
	    -DTABWELD_REPRODUCIBLE=ON
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && SOURCE_DATE_EPOCH=$${SOURCE_DATE_EPOCH:-$$(git log -1 --format=%ct 2>/dev/null || date +%s)} \
	    cpack -G DEB

# Fuzzing (clang only, in its own build folder): `make fuzz` builds both
# libFuzzer targets and runs each for its time in seconds (FUZZ_SECONDS, or
# FUZZ_TABWELD_SECONDS and FUZZ_HASHTABLE_SECONDS per target) on FUZZ_JOBS
# processes each, growing the corpus in $(FUZZ_BUILD)/corpus/; findings land
# in $(FUZZ_BUILD)/findings/. `make fuzz-smoke` is the short run of CI.
FUZZ_BUILD             ?= build-fuzz
FUZZ_SECONDS           ?= 300
FUZZ_TABWELD_SECONDS   ?= $(FUZZ_SECONDS)
FUZZ_HASHTABLE_SECONDS ?= $(FUZZ_SECONDS)
FUZZ_JOBS              ?= 1

.PHONY: fuzz fuzz-build fuzz-smoke

fuzz-build: deps
	@sh scripts/fuzz-deps.sh
	cmake -S . -B $(FUZZ_BUILD) -DTABWELD_FUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_tabweld fuzz_hashtable fuzz_seeds

fuzz: fuzz-build
	sh scripts/fuzz.sh $(FUZZ_BUILD) fuzz_tabweld $(FUZZ_TABWELD_SECONDS) $(FUZZ_JOBS)
	sh scripts/fuzz.sh $(FUZZ_BUILD) fuzz_hashtable $(FUZZ_HASHTABLE_SECONDS) $(FUZZ_JOBS)

fuzz-smoke:
	FUZZ_BUILD=$(FUZZ_BUILD) sh scripts/fuzz-smoke.sh

# Benchmark (bench/run.sh, not a test): `make bench` times tabweld against the
# straightforward build, the I/O floor, mapshaper and ogr2ogr (when installed)
# at 3000, 10^5 and 10^6 records (BENCH_ARGS=--huge adds 10^7), and at 10^5
# and 10^6 QGIS's own join and the plugin's through qgis_process (when QGIS
# is installed); it writes the table and plot to bench/results/. `make
# bench-smoke` is CI's short run at 10^4 records: everything runs once,
# nothing about timing is asserted.
BENCH_ARGS ?=

BENCH_DEPS := gnuplot-nox valgrind

.PHONY: bench bench-smoke

bench: build qgis-plugin
	@sh scripts/install-deps.sh $(BENCH_DEPS)
	@if [ ! -x bench/.mapshaper/node_modules/.bin/mapshaper-xl ] && command -v npm >/dev/null 2>&1; then \
	    npm install --prefix bench/.mapshaper --no-audit --no-fund mapshaper || \
	    echo "mapshaper could not be installed; the benchmark skips it"; fi
	bash bench/run.sh --build $(BUILD) $(BENCH_ARGS)

bench-smoke: build
	@sh scripts/install-deps.sh $(BENCH_DEPS)
	bash bench/run.sh --smoke --build $(BUILD) --out $(BUILD)/bench-smoke

# A release (scripts/release.sh): `make release` writes into RELEASE_DIR the
# source tarball, the Debian package, the Windows download, both plugin
# zips and one SHA256SUMS, each built twice from the tarball in two folders,
# and fails unless both builds give the same bytes.
RELEASE_DIR ?= build-release

.PHONY: release

release:
	sh scripts/release.sh $(RELEASE_DIR) $(JOBS) "$(SHAPELIB_SOURCE)"

# Windows (scripts/windows.sh): `make windows` cross-builds
# $(WIN_BUILD)/tabweld.exe with mingw-w64 against shapelib built from
# SHAPELIB_SOURCE (a tarball or folder; by default ../shared/shapelib's 1.6.1
# when it is there), linked statically.
WIN_BUILD       ?= build-windows
SHAPELIB_SOURCE ?= $(wildcard ../shared/shapelib/shapelib-1.6.1.tar.gz)

# `make check-windows` runs the whole suite under Wine (the large group
# too) and checks that the Windows tool joins tables exactly as the Linux
# build's tool does.
# `make windows-zip` writes $(WIN_BUILD)/tabweld-VERSION-win64.zip, the
# download for Windows users, and $(WIN_BUILD)/SHA256SUMS beside it, and
# checks it in a fresh Wine prefix: README.txt's example, run as written
# from a prompt on another drive, must give the Linux build's bytes.
.PHONY: windows check-windows windows-zip

windows:
	sh scripts/windows.sh build $(WIN_BUILD) $(JOBS) "$(SHAPELIB_SOURCE)"

check-windows: build
	sh scripts/windows.sh check $(WIN_BUILD) $(JOBS) "$(SHAPELIB_SOURCE)" $(BUILD)

windows-zip: windows build
	sh scripts/windows.sh zip $(WIN_BUILD) $(JOBS) $(BUILD)

# The Windows build under Wine against the Linux build at 10^6 x 10^6
# records (bench/wine.sh, not a test).
.PHONY: bench-windows

bench-windows: build windows
	bash bench/wine.sh --build $(BUILD) --windows-build $(WIN_BUILD)

# The QGIS plugin (qgis/tabweld/): `make qgis-plugin` writes
# $(BUILD)/tabweld-qgis-VERSION.zip for QGIS's "Install from ZIP" and the
# plugin repository (no executable inside) and checks it against the
# repository's rules, naming the metadata the configure-time settings
# TABWELD_PLUGIN_EMAIL, _HOMEPAGE, _TRACKER and _REPOSITORY leave unset;
# `make qgis-plugin-ready` fails unless the zip is ready for an upload.
# `make windows-qgis-plugin` writes $(WIN_BUILD)/tabweld-qgis-VERSION-win64.zip,
# the same plugin carrying the Windows download's tabweld.exe and shapelib's
# licence, for offline installs on Windows, and lists it in
# $(WIN_BUILD)/SHA256SUMS beside the download.
# `make check-qgis` runs the plugin's tests headless (installing QGIS when
# it can); `make qgis-screenshots` makes the README's pictures with the QGIS
# desktop under Xvfb.
VERSION := $(shell awk '/^project.tabweld VERSION / { print $$3 }' CMakeLists.txt)

.PHONY: qgis-plugin qgis-plugin-ready windows-qgis-plugin check-windows-qgis check-qgis qgis-screenshots

# The plugin's configure-time settings, written when the build folder is
# configured (configured here when it is not yet).
$(BUILD)/qgis-plugin.settings:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

qgis-plugin: deps $(BUILD)/qgis-plugin.settings
	sh scripts/qgis-plugin.sh $(BUILD)

qgis-plugin-ready: qgis-plugin
	python3 scripts/qgis_plugin_check.py $(BUILD)/tabweld-qgis-$(VERSION).zip

# `make check-windows-qgis` proves the plugin's Cancel on Windows under Wine
# (scripts/qgis-windows-stop.sh): tabweld.exe started as the plugin starts
# it, its input pipe closed mid-run.
check-windows-qgis: windows build
	sh scripts/qgis-windows-stop.sh $(WIN_BUILD) $(BUILD)

windows-qgis-plugin: windows-zip $(BUILD)/qgis-plugin.settings
	sh scripts/qgis-plugin.sh $(BUILD) $(WIN_BUILD)/zip/tabweld-$(VERSION)-win64 $(WIN_BUILD)/tabweld-qgis-$(VERSION)-win64.zip
	sh scripts/windows.sh sums $(WIN_BUILD) $(JOBS)
	@cat $(WIN_BUILD)/SHA256SUMS

check-qgis: build qgis-plugin
	sh scripts/check-qgis.sh $(BUILD)

qgis-screenshots: build qgis-plugin
	sh scripts/qgis-screenshots.sh $(BUILD)
