# Wayland protocol descriptions (native/protocols/*.xml) turned into C by wayland-scanner in the
# build tree: quillory_wayland_protocols(<target> <xml>...) adds each one's client header
# (<name>-client-protocol.h, on the target's private include path) and its interface tables.
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)

function(quillory_wayland_protocols target)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols/${target})
  file(MAKE_DIRECTORY ${out_dir})
  foreach(xml ${ARGN})
    get_filename_component(xml_path ${xml} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(name ${xml} NAME_WE)
    set(header ${out_dir}/${name}-client-protocol.h)
    set(code ${out_dir}/${name}-protocol.c)
    add_custom_command(OUTPUT ${header}
      COMMAND ${WAYLAND_SCANNER} client-header ${xml_path} ${header}
      DEPENDS ${xml_path} VERBATIM)
    add_custom_command(OUTPUT ${code}
      COMMAND ${WAYLAND_SCANNER} private-code ${xml_path} ${code}
      DEPENDS ${xml_path} VERBATIM)
    target_sources(${target} PRIVATE ${header} ${code})
  endforeach()
  target_include_directories(${target} SYSTEM PRIVATE ${out_dir})
endfunction()
