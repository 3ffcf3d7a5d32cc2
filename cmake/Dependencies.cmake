# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)

# Asio ships no CMake config: the header and a flag are all it needs.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# g++ 12 reports a false mismatched-new-delete inside Asio's coroutine frames.
target_compile_options(asio INTERFACE -Wno-mismatched-new-delete)
if(NODRA_TSAN)
  # Asio's handler completions end with a release fence, which ThreadSanitizer
  # does not model (g++ warns at every one). Handlers still reach another
  # thread through the scheduler's mutex, which it does see.
  target_compile_options(asio INTERFACE -Wno-tsan)
endif()
target_link_libraries(asio INTERFACE Threads::Threads)

pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(LIBCAP REQUIRED IMPORTED_TARGET libcap)
pkg_check_modules(LIBPSX REQUIRED IMPORTED_TARGET libpsx)
# libpsx wraps pthread_create through the linker, so that its all-threads
# system calls reach every thread; the executable must link with these flags.
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs libpsx
  OUTPUT_VARIABLE NODRA_PSX_LDFLAGS_RAW OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(NODRA_PSX_LDFLAGS UNIX_COMMAND "${NODRA_PSX_LDFLAGS_RAW}")

if(NODRA_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(NODRA_BENCH)
  find_package(benchmark REQUIRED)
endif()
