# Sources of the image loader, shared by its library and the fuzz build that compiles it again.
set(VORLEN_IMAGE_LOADER_SOURCES
  pe_layout.cpp
  thread_environment.cpp
  loaded_image.cpp
  adapter_table.cpp
  registry_adapters.cpp
  kernel_adapters.cpp
  sync_adapters.cpp
  exception_adapters.cpp
  virtual_unwind.cpp
  text_adapters.cpp
  runtime_adapters.cpp
  com_adapters.cpp
)
list(TRANSFORM VORLEN_IMAGE_LOADER_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
