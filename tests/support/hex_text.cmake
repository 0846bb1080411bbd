# The HEX text helper (hex_text.*), for the tests and for the benchmarks,
# which are built without the tests. Standard C++ only.
include_guard(GLOBAL)
add_library(vessaro_hex_text STATIC ${CMAKE_CURRENT_LIST_DIR}/hex_text.cpp ${CMAKE_CURRENT_LIST_DIR}/hex_text.h)
target_include_directories(vessaro_hex_text PUBLIC ${CMAKE_CURRENT_LIST_DIR})
vessaro_strict(vessaro_hex_text)
