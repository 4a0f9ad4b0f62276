# The warnings on parlink's own code, shared by the main build and the fuzz
# build: parlink_warnings(target) turns them on for one target.  They are
# errors with PARLINK_WERROR, which the test command sets; a plain build of
# the package keeps them warnings, so a newer compiler's new warning does
# not stop it.
option(PARLINK_WERROR "Treat warnings on parlink's own code as errors" OFF)
function(parlink_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    $<$<BOOL:${PARLINK_WERROR}>:-Werror>)
  # g++ before 13 reports a false -Wrestrict inside libstdc++'s inlined
  # string concatenation at -O2 and above (GCC bug 105651); the warning says
  # nothing about our code there, so it is off for those compilers only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  endif()
endfunction()
