# lumora_embed_assets(<target> DIST_DIR <dir> DEPENDS <files...>)
#
# Runs lumora-asset-packer on DIST_DIR whenever one of DEPENDS (for example the front-end build's
# stamp file) or the packer changes, and builds the generated sources into the STATIC library
# <target>, which defines lumora::framework::embedded_assets().
function(lumora_embed_assets target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIST_DIR" "DEPENDS")
  if(NOT arg_DIST_DIR)
    message(FATAL_ERROR "lumora_embed_assets(${target}): DIST_DIR is required")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "lumora_embed_assets(${target}): unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  cmake_path(ABSOLUTE_PATH arg_DIST_DIR BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)

  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(generated ${out_dir}/embedded_assets.S ${out_dir}/embedded_assets.cpp)
  # The packer leaves unchanged outputs untouched; ninja's restat then skips recompiling them.
  add_custom_command(
    OUTPUT ${generated}
    COMMAND lumora-asset-packer ${arg_DIST_DIR} ${out_dir}
    DEPENDS lumora-asset-packer ${arg_DEPENDS}
    COMMENT "Packing front-end assets from ${arg_DIST_DIR}"
    VERBATIM)

  add_library(${target} STATIC ${generated})
  target_link_libraries(${target} PUBLIC lumora_framework)
endfunction()
