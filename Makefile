# Front door: each target installs what it needs, configures, builds and runs.
BUILD ?= build
# Compile jobs: one per CPU, but no more than the available memory holds at MB_PER_JOB each (a
# C++ compile of this tree takes up to about 0.8 GB), and at least one.
MB_PER_JOB = 1024
MEMINFO ?= /proc/meminfo
ifeq ($(origin JOBS), undefined)
JOBS := $(shell cpus=$$(nproc); jobs=$$(awk '/^MemAvailable:/ { print int($$2 / 1024 / $(MB_PER_JOB)) }' $(MEMINFO)); \
	jobs=$${jobs:-$$cpus}; [ "$$jobs" -gt "$$cpus" ] && jobs=$$cpus; [ "$$jobs" -lt 1 ] && jobs=1; echo $$jobs)
endif
# The programs the demo runs, all that `make demo` builds.
DEMO_PROGRAMS = appsteward keymint stewardctl fetcher imgcheck netweaver vmrunner
CMAKE_FLAGS ?=
# The Debian architecture of `make deb` and `make cross-test`: empty for this machine's own,
# arm64 or armhf for a cross build (cmake/toolchain-ARCH.cmake), tested under qemu-user.
ARCH ?=
# The build directory of the Debian packages (make deb, package-test, boot-test).
DEB_BUILD ?= build-package

.PHONY: all deps build test print-jobs release-test asan-test tsan-test valgrind-keymint valgrind-appsteward fuzz-smoke bench demo deb package-test boot-test cross-test start-order-test format format-check tidy clean

all: build

deps:
	@bash scripts/deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The suite in the Release build the packages are made from (`make deb`), with the benchmarks
# compiled too: CI's one native optimised build.
release-test: deps
	JOBS=$(JOBS) bash scripts/deb $(DEB_BUILD)
	cmake -S . -B $(DEB_BUILD) -DBUILD_BENCH=ON >/dev/null
	ninja -C $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The unit and program tests once more under ASan+UBSan, and under TSan.
asan-test: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address -DBUILD_BENCH=OFF
	ninja -C build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp ctest --output-on-failure -j $(JOBS) --timeout 900

tsan-test: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread -DBUILD_BENCH=OFF
	ninja -C build-tsan -j $(JOBS) tsan_tests
	cd build-tsan && ctest --output-on-failure -j $(JOBS) --timeout 900 -L tsan

# One agent under valgrind's leak check while a churn driver allocates, modifies and deletes a
# few hundred of its records; fails unless "definitely lost" and "indirectly lost" are 0 bytes.
valgrind-keymint: build
	bash scripts/valgrind keymint $(BUILD)

valgrind-appsteward: build
	bash scripts/valgrind appsteward $(BUILD) 100 2

# The whole stack in a private namespace: one instance from submission to running and back.
demo: deps $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS) $(DEMO_PROGRAMS)
	bash scripts/demo $(BUILD)

# The default job count, as the targets above use it (MEMINFO=FILE reads another meminfo).
print-jobs:
	@echo $(JOBS)

# The Debian packages built, unpacked into a scratch root and checked (layout, modes, units,
# lintian), then the demo and the start-order test run from the installed tree.
package-test: deps
	JOBS=$(JOBS) bash scripts/package-test $(DEB_BUILD)

# The packages of `make deb` installed with apt on a minimal Debian root booted with systemd as
# PID 1 (systemd-nspawn), then checked through reboots, kills, an upgrade, removal and purge.
boot-test: deb
	bash scripts/boot-test $(DEB_BUILD)/debs

# The two Debian packages, Release with /usr paths and reproducibly, into $(DEB_BUILD)/debs, or with ARCH=arm64
# or armhf the target's packages into build-ARCH/debs.
deb: deps
	JOBS=$(JOBS) bash scripts/deb $(if $(ARCH),--arch $(ARCH),$(DEB_BUILD))

# A cross build for ARCH (arm64 or armhf) in build-ARCH: built, the suite run under qemu-user,
# its packages made and compared with the native ones of `make deb`, and the demo run from them.
cross-test:
	@[ -n "$(ARCH)" ] || { echo "cross-test: name the target, ARCH=arm64 or ARCH=armhf" >&2; exit 2; }
	bash scripts/deps --cross $(ARCH)
	JOBS=$(JOBS) NATIVE_DEBS=$(CURDIR)/$(DEB_BUILD)/debs bash scripts/cross-test $(ARCH)

# The stack started at once, 20 rounds, with appsteward under its units' path wait and restarts.
start-order-test: build
	bash scripts/start-order $(BUILD)

# The fuzz targets, built with clang (libFuzzer, ASan+UBSan), each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 30
fuzz-smoke: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON -DBUILD_BENCH=OFF
	ninja -C build-fuzz -j $(JOBS) fuzzers
	bash scripts/fuzz build-fuzz $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
	ninja -C build-release -j $(JOBS)
	bash scripts/bench

# The C++ sources that clang-format keeps in the style of .clang-format.
CXX_SOURCES = $(shell find appsteward bench devkit fuzz keymint tests types watch -name '*.cpp' -o -name '*.h' | sort)

# Formats every C++ source in place.
format: deps
	@clang-format -i $(CXX_SOURCES)

# Fails, naming each file and line, when a C++ source is not as `make format` leaves it.
format-check: deps
	@clang-format --dry-run --Werror $(CXX_SOURCES)

# The checks of .clang-tidy over every source of a clang build's compile database (configured,
# not built: no source is generated); any finding fails.
tidy: deps
	cmake -S . -B build-tidy -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	run-clang-tidy -p build-tidy -j $(JOBS) -quiet -header-filter='^$(CURDIR)/(appsteward|bench|devkit|fuzz|keymint|tests|types|watch)/'

clean:
	rm -rf build build-asan build-tsan build-fuzz build-release build-package build-tidy build-boot build-arm64 build-armhf build-deps
