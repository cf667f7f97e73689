# Throughput of the provider's symmetric algorithms beside independent
# implementations (libgcrypt, nettle, OpenSSL) in the same run. The peers are
# linked into this program only.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CRYPTO_BENCH_PEERS REQUIRED IMPORTED_TARGET libgcrypt libcrypto nettle)
add_executable(crypto_bench ${CMAKE_CURRENT_LIST_DIR}/crypto_bench.cc)
target_link_libraries(crypto_bench PRIVATE
  velt_cryptprov_algorithms PkgConfig::CRYPTO_BENCH_PEERS benchmark::benchmark)
