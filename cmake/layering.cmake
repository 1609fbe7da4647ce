# Which libraries may see which: a target that must not depend on another
# does not link it, directly or through what it links.

# Fails the configuration when TARGET links any of the FORBIDDEN targets,
# following LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES of every target it
# reaches. Call it once every target named is defined.
function(ticketfeed_forbid_links target)
  set(forbidden ${ARGN})
  set(seen "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(links ${current} LINK_LIBRARIES)
    get_target_property(interface_links ${current} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface_links)
      # A private dependency of a static library reads $<LINK_ONLY:name>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link STREQUAL "" OR link MATCHES "-NOTFOUND$")
        continue()
      endif()
      if(link IN_LIST forbidden)
        message(FATAL_ERROR
                "${target} must not link ${link} (reached through ${current})")
      endif()
      list(APPEND pending ${link})
    endforeach()
  endwhile()
endfunction()
