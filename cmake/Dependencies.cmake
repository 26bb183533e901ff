# Every outside dependency of the project is found here, once.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Concurrent Network)
find_package(QCoro6 0.8 REQUIRED COMPONENTS Core)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(GTest REQUIRED)
find_package(Qt6Keychain REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCSC REQUIRED IMPORTED_TARGET libpcsclite)
