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

# Only the tests, the tools and the benchmark need these: a product build
# (-DBUILD_TESTING=OFF) goes without them.
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  # An independent QR decoder to read pictures back.
  pkg_check_modules(ZBAR REQUIRED IMPORTED_TARGET zbar)
  # Clicks and key presses on the window in its offscreen tests.
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
endif()
