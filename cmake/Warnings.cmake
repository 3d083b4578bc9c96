# Warning flags shared by every target of the project.
add_library(rn_warnings INTERFACE)
target_compile_options(rn_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
   -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
   -Wno-missing-field-initializers>)
