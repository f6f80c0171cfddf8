# Cross build for 32-bit ARM boards with hardware floating point (Debian armhf):
# `cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake`. Its time_t and off_t are 64-bit
# through the top CMakeLists.txt, as on every 32-bit target.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CROSS_TRIPLET arm-linux-gnueabihf)
set(CROSS_DEB_ARCH armhf)
set(CROSS_QEMU_NAME qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
