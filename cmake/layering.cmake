# Checks that keep the libraries' dependencies pointing one way. Included
# from the top CMakeLists.txt once every target is defined.

# Fails configuration when TARGET reaches any of the targets FORBIDDEN... by
# linking it: directly or through any chain of LINK_LIBRARIES and
# INTERFACE_LINK_LIBRARIES (PRIVATE links of static libraries included). The
# message names the chain.
function(ticketfeed_forbid_links target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "ticketfeed_forbid_links: no target ${target}")
  endif()
  set(forbidden ${ARGN})
  set(queue ${target})
  set(seen ${target})
  set(chain_${target} ${target})
  while(queue)
    list(POP_FRONT queue current)
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    set(links "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(listed ${current} ${property})
      if(listed)
        list(APPEND links ${listed})
      endif()
    endforeach()
    foreach(item IN LISTS links)
      # A static library's PRIVATE links show as $<LINK_ONLY:name>; other
      # generator expressions and directory markers (::@...) name no target
      # this check can follow.
      string(REGEX REPLACE "^\\$<LINK_ONLY:([^$<>]+)>$" "\\1" item "${item}")
      if(item MATCHES "^\\$<" OR item MATCHES "^::@" OR NOT TARGET ${item})
        continue()
      endif()
      get_target_property(item_aliased ${item} ALIASED_TARGET)
      if(item_aliased)
        set(item ${item_aliased})
      endif()
      if(item IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${item})
      set(chain_${item} "${chain_${current}} -> ${item}")
      if(item IN_LIST forbidden)
        message(FATAL_ERROR
          "${target} must not link ${item}, but does: ${chain_${item}}")
      endif()
      list(APPEND queue ${item})
    endforeach()
  endwhile()
endfunction()

# Registers the unit test layering_FOLDER: no file under src/FOLDER includes a
# header of src/<one of FORBIDDEN...> (tests/layering/run).
function(ticketfeed_forbid_includes folder)
  if(TICKETFEED_TESTS)
    add_test(NAME layering_${folder}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/layering/run
                     ${PROJECT_SOURCE_DIR}/src ${folder} ${ARGN})
    set_tests_properties(layering_${folder} PROPERTIES LABELS unit)
  endif()
endfunction()
