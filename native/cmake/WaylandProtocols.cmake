# Wayland protocol descriptions turned into client code: quillory_wayland_protocols(<target> <xml>...)
# runs wayland-scanner on each description (a path relative to the calling folder, or absolute) into
# the build tree and adds the header and the interface code to <target>, with the header's folder on
# its include path.
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)

function(quillory_wayland_protocols target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
  file(MAKE_DIRECTORY ${out})
  foreach(xml ${ARGN})
    get_filename_component(xml ${xml} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(base ${xml} NAME_WE)
    set(header ${out}/${base}-client-protocol.h)
    set(code ${out}/${base}-protocol.c)
    add_custom_command(OUTPUT ${header} COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
      DEPENDS ${xml} VERBATIM)
    add_custom_command(OUTPUT ${code} COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
      DEPENDS ${xml} VERBATIM)
    target_sources(${target} PRIVATE ${header} ${code})
  endforeach()
  target_include_directories(${target} PRIVATE ${out})
endfunction()
