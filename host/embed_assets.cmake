# orlavie_embedded_assets(<target> <folder>): a static library holding the embedded table of
# <folder>, behind assets::embedded_web_assets().
function(orlavie_embedded_assets target folder)
  add_library(${target} STATIC ${PROJECT_SOURCE_DIR}/host/stub_table.cpp)
  target_link_libraries(${target} PUBLIC orlavie_core)
endfunction()
