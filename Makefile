# Varnelle — the two commands a new user needs:
#   make demo   set up, build and watch a whole charge cycle on the simulated Mac
#   make test   set up, build and pass every test: `make check` first, the layout
#               check, the Debian package
#               (built and checked by lintian, so that its end-to-end test installs and
#               removes it) installed and driven under a real kernel in a virtual
#               machine (vm-test) while `make tidy` runs beside it, the tests
#               `make check` leaves out (root, private namespaces and buses) and
#               the end-to-end tests, two one-minute chaos soaks, the unit tests
#               again under AddressSanitizer and UndefinedBehaviorSanitizer, a
#               short run of every fuzz target, and a g++ Release build of
#               everything with warnings as errors (in the package's tree)
# The everyday loop, no root, no apt, no namespaces (a minute or two once built):
#   make check                         every include held to its library's links
#                                      (scripts/check-includes), the build, then the
#                                      unit tests (ctest label `unit`): none touches
#                                      a real battery, charger, sleep or system bus,
#                                      so they run anywhere as they are
#   make tidy                          clang-tidy (.clang-tidy) over the production sources
# And for measuring:
#   make bench                         print every figure (bench/README.md)
#   make soak SOAK_MINUTES=N SEED=S    a longer chaos soak (root); SOAK_ARGS=--verbose
#                                      prints the events as they happen
#   make fuzz FUZZ_SECONDS=N           fuzz each target for N seconds (clang)
#   make sanitize                      the unit tests under ASan and UBSan
#   make release-check                 build everything as a packager would
#                                      (g++, Release, in the package's own
#                                      tree), warnings as errors
#   make format-check                  every C++ file as .clang-format lays it out
#   make deb                           the Debian package, into $(DEB_BUILD)/
#   make vm-test                       the package under a real Linux kernel: a QEMU
#                                      virtual ThinkPad (tests/vm/)
#   make uninstall                     undo `cmake --install $(BUILD)` (root): stop and
#                                      disable the services, switch the charger input
#                                      on, remove the installed files
#
# Every build here treats compiler warnings as errors (VARNELLE_WERROR);
# WERROR=OFF builds past the warnings of another compiler. A plain
# `cmake -S . -B build` does not stop at warnings.
BUILD ?= build
JOBS ?= $(shell nproc)
# Virtual machines at a time in vm-test: two, as CI's two cores carry them
# beside clang-tidy (each TCG guest keeps about two thirds of a core busy).
VM_JOBS ?= 2
# The kernels vm-test boots: Debian 12's, and Debian unstable's (its own
# apt source, kept in the cache) for the laptops other than the first.
VM_KERNELS ?= debian12 sid
SANITIZE_BUILD ?= $(BUILD)-sanitize
FUZZ_BUILD ?= $(BUILD)-fuzz
DEB_BUILD ?= $(BUILD)-deb
WERROR ?= ON
FUZZ_SECONDS ?= 60
TEST_FUZZ_SECONDS ?= 20
SOAK_MINUTES ?= 10
SEED ?= $(shell od -An -N2 -tu2 /dev/urandom | tr -d ' ')
# The end-to-end tests mostly wait for the processes they drive (two at a
# time keep a quarter of two cores busy): twice as many run at once as
# there are cores.
E2E_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: all setup configure build check tidy test demo clean bench soak fuzz sanitize release-check format-check deb vm-test vm-run uninstall

all: build

setup:
	@bash scripts/setup.sh

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DVARNELLE_WERROR=$(WERROR) \
  -DVARNELLE_DEB_DIR=$(abspath $(DEB_BUILD)) >/dev/null

configure: setup
	@$(CONFIGURE)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# No setup (apt) and no hide-host-power (namespaces): the `unit` tests need
# neither. First every include is held to the libraries its file's target
# links (scripts/check-includes, over what the configure step wrote). The system bus's address points nowhere, so that a test which
# reached for logind by mistake fails instead of reaching the host's.
check:
	@$(CONFIGURE)
	@scripts/check-includes $(BUILD)
	@cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/varnelle-check \
	  ctest -L '^unit$$' --output-on-failure -j $(JOBS)

# The production sources only (tests, benchmarks and fuzz targets are
# left out), in parallel, through the build's compile_commands.json.
TIDY_JOBS ?= $(JOBS)
tidy: configure
	@files=$$(git ls-files '*.cpp' | grep -Ev '(_test|_testing)\.cpp$$|^(tests|bench|fuzz)/'); \
	  run-clang-tidy -quiet -p $(BUILD) -j $(TIDY_JOBS) $$files >$(BUILD)/tidy.log 2>&1; status=$$?; \
	  grep -E '(warning|error):' $(BUILD)/tidy.log | sort -u; \
	  [ $$status -eq 0 ] || { echo "tidy: clang-tidy reports the above ($(BUILD)/tidy.log)"; exit 1; }; \
	  echo "tidy: $$(echo $$files | wc -w) files clean"

# `make check` ran the unit tests; the full ctest runs everything else:
# the end-to-end and isolated tests E2E_JOBS at a time, then the two soaks
# together (each takes a fraction of a core; with nothing else running, as
# their deadlines are seconds long). clang-tidy runs on one core while the
# virtual machines run their scenarios, which wait more than they compute:
# its findings are shown after the machines', and either failing fails the
# test.
test: build
	@$(MAKE) --no-print-directory check
	@$(MAKE) --no-print-directory format-check
	@$(MAKE) --no-print-directory deb
	@$(MAKE) --no-print-directory tidy TIDY_JOBS=1 >$(BUILD)/tidy-stage.log 2>&1 & tidy=$$!; \
	  $(MAKE) --no-print-directory vm-run; vm=$$?; \
	  wait $$tidy; status=$$?; cat $(BUILD)/tidy-stage.log; \
	  [ $$vm -eq 0 ] && [ $$status -eq 0 ]
	cd $(BUILD) && $(CURDIR)/tests/harness/hide-host-power ctest -LE '^(unit|soak)$$' --output-on-failure -j $(E2E_JOBS)
	cd $(BUILD) && $(CURDIR)/tests/harness/hide-host-power ctest -L '^soak$$' --output-on-failure -j 4
	@$(MAKE) --no-print-directory sanitize
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)
	@$(MAKE) --no-print-directory release-check

# Layout is checked, not fixed: run clang-format -i on what it names.
format-check: setup
	@files=$$(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print); \
	  clang-format --dry-run -Werror $$files && echo "format-check: $$(echo $$files | wc -w) files laid out as .clang-format says"

demo: build
	@DEMO_SECONDS="$(DEMO_SECONDS)" DEMO_SPEED="$(DEMO_SPEED)" bash scripts/demo.sh $(BUILD)

bench: build
	@bash bench/run.sh $(BUILD)

soak: build
	@echo "soak: $(SOAK_MINUTES) min, seed $(SEED)"
	@VARNELLE_BIN=$(abspath $(BUILD)) tests/soak/run-soak \
	  --seconds $$(awk 'BEGIN { print $(SOAK_MINUTES) * 60 }') --seed $(SEED) $(SOAK_ARGS)

# A second build directory: every library and unit test with the sanitizers,
# no benchmarks, unoptimised (Debug): every access is checked as written,
# nothing optimised away, and it builds in well under half the time of -O2
# (105 s against 265 s on two cores) while the tests take as long.
sanitize: setup
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DVARNELLE_SANITIZE=ON -DVARNELLE_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=Debug -DVARNELLE_WERROR=$(WERROR) >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CURDIR)/tests/harness/hide-host-power ctest -L '^(unit|isolated)$$' --output-on-failure -j $(JOBS)

# libFuzzer needs clang: a third build directory with only the fuzz targets.
fuzz: setup
	@CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVARNELLE_FUZZ=ON -DVARNELLE_BENCH=OFF \
	  -DVARNELLE_WERROR=$(WERROR) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target request_fuzz state_fuzz time_fuzz
	@bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The package's own tree (g++, Release: the optimisation a packager builds
# with, where g++ warns about things the other builds never show), with
# every library, executable and test built (not run), warnings as errors.
# What `make deb` built there is not built again.
release-check: setup
	@$(DEB_CONFIGURE) -DVARNELLE_WERROR=ON >/dev/null
	@cmake --build $(DEB_BUILD) -j $(JOBS)
	@echo "release-check: g++ Release build clean"

# A Release tree installed under /usr, packaged by CPack (packaging/deb/),
# then checked by lintian (errors fail; warnings are printed). Only what the
# package holds is built: the install no longer waits for every test and
# tool. The tree is kept and reused; a compiler cache is used when
# CMAKE_CXX_COMPILER_LAUNCHER names one (ccache) at the first configure.
DEB_CONFIGURE = CXX=g++ cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DVARNELLE_DEB=ON -DVARNELLE_BENCH=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
deb: setup
	@$(DEB_CONFIGURE) -DVARNELLE_WERROR=$(WERROR) >/dev/null
	@cmake --build $(DEB_BUILD) -j $(JOBS) --target VarnelleHelper varnelle varnelle-sim deb_changelog
	@rm -f $(DEB_BUILD)/*.deb
	@cd $(DEB_BUILD) && cpack -G DEB
	@lintian --fail-on error $(DEB_BUILD)/*.deb >$(DEB_BUILD)/lintian.log 2>&1; status=$$?; \
	  grep -v '^running with root privileges' $(DEB_BUILD)/lintian.log; \
	  [ $$status -eq 0 ] || { echo "deb: lintian reports errors (above)"; exit 1; }
	@ls $(DEB_BUILD)/*.deb

# The package under Debian 12's own kernel in QEMU (KVM where there is
# /dev/kvm and a kernel boots under it, TCG otherwise): virtual ThinkPads
# whose batteries thinkpad_acpi drives (the input switch, inhibit only,
# thresholds only, two batteries), VM_JOBS machines at a time, systemd and
# logind in each guest, a real S3 sleep; the three other laptops also under
# Debian unstable's kernel (VM_KERNELS). The kernel packages and the guest's
# root are kept in $(BUILD)/vm as a cache. Each laptop runs its mode's
# scenarios (hold, thresholds, two batteries); VARNELLE_VM_MODES=0 leaves
# them out.
vm-test: deb
	@$(MAKE) --no-print-directory vm-run

# The same on the package `make deb` built last, without building it.
vm-run:
	@tests/vm/run-vm-test --build $(BUILD)/vm --jobs $(VM_JOBS) $(foreach k,$(VM_KERNELS),--kernel $(k)) \
	  --deb "$$(ls $(DEB_BUILD)/*.deb | tail -n 1)"

# Reads $(BUILD)/install_manifest.txt, which `cmake --install` wrote.
uninstall:
	@bash packaging/uninstall.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-*
