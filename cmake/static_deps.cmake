# Self-contained module for a portable wheel (JOLVAN_STATIC_DEPS=ON): zlib, zstd and xxhash are
# linked from their static archives wherever the system ships them. (Debian's abseil archives
# are not position-independent, and fmt and ISA-L ship no archive: those stay shared libraries,
# which auditwheel copies into the wheel.)

# Before the find_* calls: find_library (and so FindZLIB and pkg_check_modules) tries the
# archive first in every directory it searches. Use a fresh build directory: libraries found
# by an earlier configure stay in the cache.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .so)
set(ZLIB_USE_STATIC_LIBS ON)

# The archives hold position-independent executable code: keeping their symbols out of the
# module's dynamic symbol table lets them link into a shared object, and keeps them from
# clashing with another extension's copy of the same library.
function(jolvan_hide_static_symbols target)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
endfunction()
