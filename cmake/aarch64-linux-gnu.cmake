# Cross build for 64-bit ARM (rtd1296: Cortex-A53) with Debian's cross compiler, linking fully
# static against Debian's arm64 multiarch libraries (libc6-dev:arm64, libssl-dev:arm64,
# zlib1g-dev:arm64) rather than the cross compiler's own older C library copy, so that the
# executable carries the C library with Debian's security fixes.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# The compiler's own headers, then the multiarch C library's (in the compiler's default order,
# with /usr/aarch64-linux-gnu/include left out).
set(gcc_dir /usr/lib/gcc-cross/aarch64-linux-gnu/12)
set(cxx_dir /usr/aarch64-linux-gnu/include/c++/12)
set(c_includes "-isystem ${gcc_dir}/include -isystem /usr/include/aarch64-linux-gnu -isystem /usr/include")
set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-a53 -nostdinc ${c_includes}")
set(CMAKE_CXX_FLAGS_INIT
    "-mcpu=cortex-a53 -nostdinc -isystem ${cxx_dir} -isystem ${cxx_dir}/aarch64-linux-gnu -isystem ${cxx_dir}/backward ${c_includes}")
# Start files and libraries from the multiarch directory first.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B/usr/lib/aarch64-linux-gnu/ -L/usr/lib/aarch64-linux-gnu")

# Only static archives, found in the multiarch directories and in the prefix of the libraries
# built for this target (CMAKE_PREFIX_PATH).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config (which CMake's find modules ask first) reads the arm64 package descriptions only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
