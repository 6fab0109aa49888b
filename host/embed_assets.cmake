# The build-time program that turns a folder of web files into the embedded table's C++ source.
if(NOT TARGET orlavie_embed_assets)
  add_executable(orlavie_embed_assets
    ${CMAKE_CURRENT_LIST_DIR}/tools/embed-assets/main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tools/embed-assets/perfect_hash.cpp)
  set_target_properties(orlavie_embed_assets PROPERTIES OUTPUT_NAME orlavie-embed-assets)
  target_include_directories(orlavie_embed_assets PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
  target_link_libraries(orlavie_embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)
endif()

# orlavie_embedded_assets(<target> <folder> [LINK <library>]): a static library holding the
# embedded table of <folder>, behind assets::embedded_web_assets(), linked to orlavie_core or to
# the LINK library in its place.
#
# The table depends on every file of the folder. The glob is checked again at every build, so a
# web build that adds, removes or renames files re-runs the configuration; the depfile written
# by the tool covers changed contents and the folders themselves.
function(orlavie_embedded_assets target folder)
  cmake_parse_arguments(ARG "" "LINK" "" ${ARGN})
  if(NOT ARG_LINK)
    set(ARG_LINK orlavie_core)
  endif()
  if(NOT IS_DIRECTORY "${folder}")
    message(WARNING "${target}: the folder ${folder} does not exist yet; build the web application first")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp)
  add_custom_command(
    OUTPUT ${source}
    COMMAND orlavie_embed_assets --output ${source} --depfile ${source}.d ${folder}
    DEPENDS orlavie_embed_assets ${files}
    DEPFILE ${source}.d
    COMMENT "Embedding ${folder} into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${source})
  target_link_libraries(${target} PUBLIC ${ARG_LINK})
endfunction()
