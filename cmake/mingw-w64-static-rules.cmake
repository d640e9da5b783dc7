# find_library takes only static archives: Windows-GNU.cmake lists ".dll.a" first, which would
# make a found zlib or pthread (libz.dll.a, libpthread.dll.a) a DLL dependency of the program.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
