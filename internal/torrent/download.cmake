# The download coordinator: its own target, above the metainfo, peer and
# piece libraries.
td_library(td_download
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/download.cpp ${CMAKE_CURRENT_SOURCE_DIR}/scheduler.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/peer_record.cpp ${CMAKE_CURRENT_SOURCE_DIR}/intake_clock.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/places.cpp ${CMAKE_CURRENT_SOURCE_DIR}/peer_rate.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/peer_pool.cpp ${CMAKE_CURRENT_SOURCE_DIR}/dialer.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/request_table.cpp
  DEPS td_torrent td_peer td_pieces td_webseed td_file td_common fmt::fmt)

td_test(download_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/download_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/peer_pool_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/places_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/dialer_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/peer_rate_test.cpp
  DEPS td_download td_peer_testing td_webseed_testnginx OpenSSL::Crypto
  LABELS tsan
  TIMEOUT 600)

td_test(scheduler_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scheduler_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/request_table_test.cpp
  DEPS td_download td_peer_testing
  LABELS tsan)

# Metainfo bytes through validation to joined output paths.
td_fuzz(filemap_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/filemap_fuzz.cpp
  DEPS td_download td_file)
