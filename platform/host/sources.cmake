# Sources of the host stand-ins other than the registry (text, memory, modules, resources, messages).
set(VORLEN_HOST_PLATFORM_SOURCES
  utf_conversion.cpp
  text_functions.cpp
  task_allocator.cpp
  error_lock_debug.cpp
  loaded_modules.cpp
  pe_headers.cpp
  resource_image.cpp
  resource_modules.cpp
  whole_file.cpp
  message_format.cpp
  noted_locks.cpp
)
list(TRANSFORM VORLEN_HOST_PLATFORM_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
