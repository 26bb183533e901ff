# Every outside dependency of the project is found here, once.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Concurrent Network Widgets)
find_package(QCoro6 0.8 REQUIRED COMPONENTS Core)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Qt6Keychain REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCSC REQUIRED IMPORTED_TARGET libpcsclite)
find_package(GIF 5 REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# The error-log export's ZIP writer (pkg-config: Debian's CMake files of libzip name
# tools that its -dev package does not ship).
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

# Only the tests and the benchmark need these (the simulators of tools/ do not). Where they
# are missing, as on a till that `scripts/run` set up, the build leaves the tests out; a later
# configure with them installed (`scripts/test` installs them) brings the tests back.
# -DBUILD_TESTING=OFF leaves the tests out without looking for them.
set(ORVANE_WITH_TESTS OFF)
if(BUILD_TESTING)
  find_package(GTest QUIET)
  find_package(benchmark QUIET)
  # An independent QR decoder to read pictures back.
  pkg_check_modules(ZBAR QUIET IMPORTED_TARGET zbar)
  # Clicks and key presses on the window in its offscreen tests.
  find_package(Qt6 6.4 QUIET COMPONENTS Test)
  # A YAML reader for the API document, which the server's tests hold against the routes.
  pkg_check_modules(YAML QUIET IMPORTED_TARGET yaml-0.1)
  if(GTest_FOUND AND benchmark_FOUND AND ZBAR_FOUND AND Qt6Test_FOUND AND YAML_FOUND)
    set(ORVANE_WITH_TESTS ON)
  else()
    message(WARNING "The tests and the benchmark are left out of this build: their packages are missing "
                    "(scripts/install-deps test installs them)")
  endif()
endif()
