# Cross build for 64-bit ARM boards (Debian arm64): `cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake`.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CROSS_TRIPLET aarch64-linux-gnu)
set(CROSS_DEB_ARCH arm64)
set(CROSS_QEMU_NAME qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
