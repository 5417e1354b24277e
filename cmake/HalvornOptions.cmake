# Warnings and sanitizers for every target of the project.
add_compile_options(-Wall -Wextra)
if(HALVORN_WERROR)
  # g++ 12 reports false -Wrestrict overlaps inside std::string when it
  # inlines deeply; they stay warnings.
  add_compile_options(-Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=restrict)
  endif()
endif()

# g++ 12 at -O3 inlines std::string's assign, insert and replace deeply and
# then reports copies that overlap by 2^63 bytes (-Wrestrict) where a short
# literal is assigned or put before a temporary string ("F" +
# std::to_string(n)): a known false positive of that version. Which sites it
# hits changes with the inlining, so with the files a batch (unity build)
# joins: avoiding it site by site does not hold. The Release build does
# without that one warning on g++ 12; the other builds keep it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<CONFIG:Release>:-Wno-restrict>)
endif()

if(HALVORN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(HALVORN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT HALVORN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALVORN_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(HALVORN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz build needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Everything is instrumented for coverage; only the fuzz targets link
  # libFuzzer's main. Undefined behaviour ends the run, so it is a finding.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(HALVORN_QUICK_CHECK)
  # The test command's builds are compiled once and run once, so compiling is
  # most of their time: -O1 with line tables only (sanitizer reports still
  # name file and line) compiles in about half the time of -O2 -g. The test
  # programs' own code goes further down (tests/CMakeLists.txt).
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  if(HALVORN_SANITIZE STREQUAL "address")
    # UndefinedBehaviorSanitizer's null-pointer checks are a third of what it
    # adds to a compile; AddressSanitizer already ends a test that reads or
    # writes through a null pointer, with the stack. Of the rest, the object
    # size checks see only what AddressSanitizer sees anyway (an access past
    # an object), and the alignment and dynamic-type (vptr) checks cost a
    # third of a window file's compile: they stay in the fuzz build
    # (scripts/fuzz.sh: clang, every check) over the same code. So does the
    # pointer-overflow check (an address computed past the end of the
    # address space), nearly all that was left of the sanitizer's cost: a
    # library batch compiles in 13 to 15 % less time without it, and
    # AddressSanitizer still ends a test that reads or writes through a
    # pointer gone astray. The other checks (signed overflow, shifts, bounds,
    # enum and bool values, casts of floating point, unreachable code) stay
    # here.
    add_compile_options(-fno-sanitize=null,nonnull-attribute,returns-nonnull-attribute)
    add_compile_options(-fno-sanitize=object-size,alignment,vptr,pointer-overflow)
    # g++ poisons and unpoisons every local whose address is taken at each
    # entry and exit of its block, to catch a use after the block: a quarter
    # of a library batch's compile and a sixth of a test batch's. Heap, global
    # and stack overflows, uses after free and leaks are still found; a use
    # after scope stays with the fuzz build, over the code its targets reach
    # (clang checks it by default).
    add_compile_options(-fno-sanitize-address-use-after-scope)
  endif()
  # Each test runs in a process of its own, and a sanitized test program
  # of some hundred megabytes spent a quarter of its start applying two
  # million relative relocations: a program at a fixed address needs none.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  # lld links the large test programs in about half the time of the
  # default linker.
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld HALVORN_HAVE_LLD)
  if(HALVORN_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
