# Dependency lookup. Native builds use Debian's packages; the Windows cross-build points
# CMAKE_PREFIX_PATH / PKG_CONFIG_LIBDIR at its own static prefix (scripts/windows).
find_package(PkgConfig REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(nlohmann_json 3 CONFIG REQUIRED)
find_package(zstd CONFIG REQUIRED)
if(WIN32)
  # libcurl's TLS is the static OpenSSL of the cross prefix; its libcrypto needs ws2_32 and crypt32.
  set(OPENSSL_USE_STATIC_LIBS ON)
endif()
# libssl for the tests' own TLS front of the server.
find_package(OpenSSL 3 REQUIRED COMPONENTS SSL Crypto)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
if(WIN32)
  # The cross prefix holds ICU as a static library: its headers must not ask for dllimport.
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
endif()
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)

if(TARGET zstd::libzstd_static AND (WIN32 OR NOT TARGET zstd::libzstd_shared))
  set(CARRIVO_ZSTD zstd::libzstd_static)
else()
  set(CARRIVO_ZSTD zstd::libzstd_shared)
endif()

add_library(carrivo_deps INTERFACE)
target_link_libraries(carrivo_deps INTERFACE
  fmt::fmt nlohmann_json::nlohmann_json ${CARRIVO_ZSTD} CURL::libcurl ICU::uc
  PkgConfig::SODIUM PkgConfig::ARGON2)
if(NOT WIN32)
  target_link_libraries(carrivo_deps INTERFACE OpenSSL::Crypto)
  # Part hashing of the upload takes libcrypto's SHA-256 (SHA-NI) where it is linked.
  target_compile_definitions(carrivo_deps INTERFACE CARRIVO_SHA256_OPENSSL)
  # The chunk cipher too: libcrypto's ChaCha20-Poly1305 behind the HChaCha20 subkey.
  target_compile_definitions(carrivo_deps INTERFACE CARRIVO_AEAD_OPENSSL)
endif()

# The server needs cpp-httplib (Debian's split build: its defines must match the library).
find_package(CLI11 CONFIG REQUIRED)
add_library(carrivo_server_deps INTERFACE)
target_link_libraries(carrivo_server_deps INTERFACE CLI11::CLI11)
if(WIN32)
  # Larger reads than the 4 KiB default: each one waits on the socket first, and under wine every
  # wait is a round trip to its server, which made 8 MiB bodies take tens of seconds.
  target_compile_definitions(carrivo_server_deps INTERFACE CPPHTTPLIB_USE_POLL
                             "CPPHTTPLIB_RECV_BUFSIZ=size_t(65536u)")
  target_link_libraries(carrivo_server_deps INTERFACE nlohmann_json::nlohmann_json fmt::fmt
                        PkgConfig::SODIUM ws2_32)
else()
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(carrivo_server_deps INTERFACE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
                        fmt::fmt PkgConfig::SODIUM)
endif()
if(NOT WIN32)
  # The server hashes every received part: libcrypto's SHA-256 where it is native.
  target_link_libraries(carrivo_server_deps INTERFACE OpenSSL::Crypto)
  target_compile_definitions(carrivo_server_deps INTERFACE CARRIVO_SERVER_SHA256_OPENSSL)
endif()
find_package(Threads REQUIRED)
target_link_libraries(carrivo_deps INTERFACE Threads::Threads)
target_link_libraries(carrivo_server_deps INTERFACE Threads::Threads)
