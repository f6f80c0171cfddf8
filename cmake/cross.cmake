# What the arm64 and armhf toolchain files share: Debian's cross compiler for CROSS_TRIPLET, the
# target's libraries from multiarch (/usr/lib/CROSS_TRIPLET, /usr/include/CROSS_TRIPLET), the
# target's simdjson development files that scripts/deps unpacks under build-deps/, and qemu-user
# to run what the build and ctest run. The target's own loader and libc are installed
# (libc6:ARCH), so qemu is named without -L: a -L pointing at the cross toolchain's libc makes
# every forked child hang.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_TRIPLET})

# The Debian architecture the packages are labelled with, for CPack, dpkg-shlibdeps and
# dpkg-buildflags.
set(DEB_HOST_ARCH ${CROSS_DEB_ARCH} CACHE STRING "Debian architecture of the target")

get_filename_component(CROSS_EXTRA_ROOT "${CMAKE_CURRENT_LIST_DIR}/../build-deps/${CROSS_DEB_ARCH}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${CROSS_EXTRA_ROOT}" /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the target's .pc files, not this machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")

find_program(CROSS_QEMU ${CROSS_QEMU_NAME} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_QEMU})
