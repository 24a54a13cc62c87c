# Sources of the host stand-ins other than the registry (text, memory, modules, resources, messages).
set(VORLEN_HOST_PLATFORM_SOURCES
  utf_conversion.cpp
)
list(TRANSFORM VORLEN_HOST_PLATFORM_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
