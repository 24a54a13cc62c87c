# Run by CPack after it made the Debian package: removes the postinst and postrm scripts it generated
# only to run ldconfig, which a library in a private folder does not need, and builds the package again
# from the same files (owned by root, as before).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(unpacked "${package}.unpacked")
  file(REMOVE_RECURSE "${unpacked}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    if(NOT EXISTS "${unpacked}/DEBIAN/${script}")
      continue()
    endif()
    # What the script does besides calling ldconfig: nothing, when it is CPack's.
    file(STRINGS "${unpacked}/DEBIAN/${script}" lines)
    set(other_commands "")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      if(NOT line STREQUAL "" AND NOT line MATCHES "^(#.*|set -e|ldconfig|fi|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then)$")
        string(APPEND other_commands "${line}\n")
      endif()
    endforeach()
    if(other_commands STREQUAL "")
      file(REMOVE "${unpacked}/DEBIAN/${script}")
    endif()
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${unpacked}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${unpacked}")
endforeach()
