add_library(carrivo_warnings INTERFACE)
target_compile_options(carrivo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(CARRIVO_WERROR)
  target_compile_options(carrivo_warnings INTERFACE -Werror)
endif()
