# Third-party libraries, all from Debian's packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(yaml-cpp 0.7 REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRECPP REQUIRED IMPORTED_TARGET libpcrecpp)
# libyaml reads configuration files first; yaml-cpp reads what it rejects.
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
# Boost.URL is compiled; Beast and Asio, for the HTTP server, are headers.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)

# The etcd source speaks etcd's JSON gateway, over TLS where asked
# (Beast's SSL stream on OpenSSL); relay-config also writes JSON (check
# --format json) and the digest of a served text (SHA-256, libcrypto).
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
if(RELAY_BUILD_TOOLS)
  find_package(CLI11 REQUIRED CONFIG)
  # serve's readiness and reload notification (sd_notify).
  pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
endif()
if(RELAY_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
endif()
if(RELAY_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED CONFIG)
endif()
