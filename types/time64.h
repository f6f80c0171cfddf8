// Times and file offsets are 64-bit in every build. A 32-bit target (armhf) gets 64-bit time_t
// and off_t from glibc through _TIME_BITS=64 and _FILE_OFFSET_BITS=64 (the top CMakeLists.txt);
// included where times pass through the C library (gmtime_r, localtime_r, mktime, timegm), so a
// build without them stops here rather than narrowing 2047 to 1911 or to -1.
#pragma once

#include <sys/types.h>

#include <ctime>

static_assert(sizeof(time_t) == 8, "time_t must be 64-bit: build 32-bit targets with _TIME_BITS=64");
static_assert(sizeof(off_t) == 8, "off_t must be 64-bit: build 32-bit targets with _FILE_OFFSET_BITS=64");
