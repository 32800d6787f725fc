# One C++ standard for every part of the build: the cross-built loader, the
# host tools and the tests, and the fuzzer's clang build.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
