# Set-up, build and test on a fresh Debian machine.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
JOBS ?= $(shell nproc)
DEBS = build-essential cmake tcl8.6 tcl8.6-dev zlib1g-dev tclx8.4-dev lzma-dev \
       libgtest-dev python3 zip unzip xz-utils gzip tar gnuplot-nox dpkg-dev \
       libsodium-dev openssl tk8.6 tk8.6-dev tcllib tcl-thread libsqlite3-tcl tcl-tls \
       tcl8.6-tdbc-sqlite3 xvfb x11-apps \
       debootstrap qemu-user-static binutils-aarch64-linux-gnu
# clang and its sanitizer and libFuzzer runtimes, for the fuzz and memcheck build.
FUZZ_DEBS = clang libclang-rt-dev

.PHONY: all deps fuzz-deps build portable test test-release test-asan test-fuzz fuzz-build fuzz \
	check-memory conformance conformance-update conformance-source demo bench clean

all: build

# Installs the Debian packages named in $(1) that are missing.
define install_debs
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
endef

deps:
	$(call install_debs,$(DEBS))

fuzz-deps: deps
	$(call install_debs,$(FUZZ_DEBS))

# The runtimes kits are made from, for each target architecture, built in a
# Debian 11 userland so that kits start on glibc 2.28 and later
# (tools/baseline; the userlands are kept in /var/cache/larkspur).
TARGET_ARCHS ?= x86_64 aarch64
portable: deps
	$$( [ "$$(id -u)" = 0 ] || echo sudo ) tools/baseline/build.sh $(BUILD) $(TARGET_ARCHS)

build: deps portable
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPUR_TARGET_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DLARKSPUR_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The fuzz targets, the memcheck runtime and the seed corpus (fuzz/CMakeLists.txt).
fuzz-build: fuzz-deps
	cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DFUZZ_SECONDS=20
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Replays tests/regress/ and the seeds, then fuzzes each target for 20 seconds.
test-fuzz: fuzz-build
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS)

# Fuzzes each target for FUZZ_SECONDS (default 600), one after another; the
# corpus grows in $(FUZZ_BUILD)/corpus, findings land in $(FUZZ_BUILD)/findings.
fuzz: fuzz-build
	@for exe in $$(cd $(FUZZ_BUILD) && ctest -N | sed -n 's/.*fuzz\.\(.*\)\.run$$/\1/p'); do \
	  echo "== fuzzing $$exe for $(FUZZ_SECONDS) s"; \
	  FUZZ_BUILD=$(abspath $(FUZZ_BUILD)) FUZZ_ROOT=$(CURDIR) \
	    fuzz/run.sh fuzz $$exe $(FUZZ_BUILD)/$$exe $(FUZZ_SECONDS) || exit 1; \
	done

# The tcltest suite under AddressSanitizer and LeakSanitizer (fuzz/memcheck.sh).
check-memory: build fuzz-build
	LARKSPUR_BUILD=$(abspath $(BUILD)) fuzz/memcheck.sh \
	  $(abspath $(FUZZ_BUILD))/larkspur-memcheck $(CURDIR) $(abspath $(FUZZ_BUILD))/memcheck

# Tcl's own test files, from Debian's tcl8.6 source package (fetched once into
# the build folder), run by tclsh8.6 and by the runtime, from disk, from
# inside a mounted archive and as a kit (build/larkwrap); differences beyond tests/conformance/expected.txt
# fail. conformance-update rewrites that list from a run, keeping its reasons.
CONFORMANCE = $(BUILD)/conformance
CONFORMANCE_RUN = python3 tests/conformance/run.py --source $(CONFORMANCE)/src/tcl \
	--larkspur $(BUILD)/larkspur --work $(CONFORMANCE)/run

conformance-source: deps
	tests/conformance/fetch-tcl-source.sh $(CONFORMANCE)/src/tcl

conformance: build conformance-source
	$(CONFORMANCE_RUN)

conformance-update: build conformance-source
	$(CONFORMANCE_RUN) --update

test: test-release test-asan test-fuzz check-memory conformance

# The inner loop: tcltest files against the build, one line each.
#   make check T=crapvfs M='crapvfs-2.* crapvfs-3.1'
# T names files of tests/tcl (crapvfs, crapvfs.test; every file when empty),
# M is tcltest's -match (every case when empty).
CHECK_FILES = $(if $(T),$(basename $(notdir $(T))),$(basename $(notdir $(wildcard tests/tcl/*.test))))
.PHONY: check
check: $(if $(wildcard $(BUILD)/CMakeCache.txt),,build)
	cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD)/tests && status=0; \
	for name in $(CHECK_FILES); do \
	  LARKSPUR=$(abspath $(BUILD))/larkspur-bare LARKSPUR_BUILD=$(abspath $(BUILD)) \
	    PYTHON3=python3 ASAN_OPTIONS=detect_leaks=0 $(abspath $(BUILD))/larkspur-bare \
	    $(CURDIR)/tests/tcl/run.tcl $(CURDIR)/tests/tcl/$$name.test $(if $(M),-match '$(M)') \
	    || status=1; \
	done; exit $$status

demo: build
	@bash examples/demo.sh $(BUILD)

# Side-by-side comparisons with the usual tools; writes docs/benchmarks.md and .png.
bench: deps
	python3 bench/run

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
