# Packages come from Debian (scripts/setup installs them).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
# Debian's FFmpeg: audio and video decoding (the media player, the video decoder, the audio job
# manager); the test programs also encode with it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZQ_FFMPEG REQUIRED IMPORTED_TARGET GLOBAL
    libavcodec libavformat libavutil libswscale libswresample)
# The shader-resource-table walker: x86-64 code generation and its decoding.
find_package(xbyak REQUIRED)
find_package(zydis REQUIRED)
# The SPIR-V validator checks stored modules in process before the driver sees them.
find_package(SPIRV-Tools REQUIRED)
if(ZQ_BUILD_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
    # Display tests read back what the X server shows and press keys through XTest.
    find_package(X11 REQUIRED COMPONENTS Xtst)
endif()
if(ZQ_BUILD_BENCHMARKS AND NOT ZQ_SANITIZE)
    find_package(benchmark REQUIRED)
endif()
