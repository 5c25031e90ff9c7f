# Which LevelDB the store links (target leveldb::leveldb).
#
# By default the project's own build: Debian's source package with the
# compaction constants of cmake/leveldb/compaction.patch, a static library
# that scripts/leveldb (run by scripts/setup) builds once under
# build/leveldb-<Debian version>-<patch hash>/ for every preset. Its table,
# log and manifest formats are Debian's; the test leveldb_format checks it.
# With -DTXG_SYSTEM_LEVELDB=ON the store links Debian's libleveldb instead.
#
# Either way txg_stock_leveldb names Debian's shared libleveldb (with the
# tests), for the program that reads an index exactly as stock LevelDB does.

option(TXG_SYSTEM_LEVELDB "Link Debian's libleveldb instead of the project's build of it" OFF)

file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/leveldb/debian-version TXG_LEVELDB_VERSION LIMIT_COUNT 1)
file(SHA256 ${CMAKE_SOURCE_DIR}/cmake/leveldb/compaction.patch txg_leveldb_patch_hash)
string(SUBSTRING ${txg_leveldb_patch_hash} 0 12 txg_leveldb_patch_hash)
set(TXG_LEVELDB_BUILD "" CACHE PATH "Another build of scripts/leveldb (--patch) to link, for measuring")
if(TXG_LEVELDB_BUILD)
  set(TXG_LEVELDB_DIR ${TXG_LEVELDB_BUILD})
else()
  set(TXG_LEVELDB_DIR ${CMAKE_SOURCE_DIR}/build/leveldb-${TXG_LEVELDB_VERSION}-${txg_leveldb_patch_hash})
endif()

# find_package keeps the directory it found in the cache (leveldb_DIR), so a
# build tree configured for one LevelDB is pointed at the other explicitly.
if(TXG_SYSTEM_LEVELDB)
  if(leveldb_DIR MATCHES "/leveldb-[^/]*/lib/cmake/leveldb$")
    unset(leveldb_DIR CACHE)
  endif()
  find_package(leveldb REQUIRED)
  message(STATUS "LevelDB: Debian's libleveldb")
else()
  if(NOT EXISTS ${TXG_LEVELDB_DIR}/lib/libleveldb.a)
    message(FATAL_ERROR "No LevelDB build in ${TXG_LEVELDB_DIR}: run scripts/leveldb "
                        "(scripts/setup does), or configure with -DTXG_SYSTEM_LEVELDB=ON")
  endif()
  set(leveldb_DIR ${TXG_LEVELDB_DIR}/lib/cmake/leveldb CACHE PATH "LevelDB's CMake package" FORCE)
  find_package(leveldb REQUIRED CONFIG PATHS ${TXG_LEVELDB_DIR}/lib/cmake/leveldb NO_DEFAULT_PATH)
  message(STATUS "LevelDB: ${TXG_LEVELDB_DIR}")
endif()

if(TXG_BUILD_TESTS)
  find_library(TXG_STOCK_LEVELDB_LIBRARY NAMES libleveldb.so.1d leveldb
               PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH REQUIRED)
  add_library(txg_stock_leveldb SHARED IMPORTED)
  set_target_properties(txg_stock_leveldb PROPERTIES IMPORTED_LOCATION ${TXG_STOCK_LEVELDB_LIBRARY}
                                                     INTERFACE_INCLUDE_DIRECTORIES /usr/include)
endif()
