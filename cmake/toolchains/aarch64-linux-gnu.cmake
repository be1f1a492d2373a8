# Cross build for the device: 64-bit Arm Linux, with Debian's cross compiler
# and the arm64 multiarch -dev packages (tools/install-deps arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 wrapper looks only in the arm64 multiarch directories, never in
# the host's.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH
    "pkg-config for the arm64 libraries")

# The cross compiler's own root, which holds its arm64 C and C++ runtime.
# The arm64 -dev packages are multiarch: they sit beside the host's under
# /usr, where pkg-config's arm64 wrapper finds them.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Tests run under user-mode emulation; the arm64 loader and libraries come
# from the multiarch root.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
