# The warnings on parlink's own code, shared by the main build and the fuzz
# build: parlink_warnings(target) turns them on for one target.
function(parlink_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Werror)
endfunction()
