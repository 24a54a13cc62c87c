# Sources of the image loader, shared by its library and the fuzz build that compiles it again.
set(VORLEN_IMAGE_LOADER_SOURCES
  pe_layout.cpp
  thread_block.cpp
  signal_handling.cpp
  image_calls.cpp
  loaded_image.cpp
  adapter_table.cpp
  adapter_gate.cpp
  registry_adapters.cpp
  kernel_adapters.cpp
  sync_adapters.cpp
  context_switch.cpp
  exception_dispatch.cpp
  hardware_faults.cpp
  memory_probe.cpp
  virtual_unwind.cpp
  text_adapters.cpp
  runtime_adapters.cpp
  com_adapters.cpp
)
list(TRANSFORM VORLEN_IMAGE_LOADER_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
