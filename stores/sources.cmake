# Sources of the stores, shared by their library and the fuzz build that compiles them again.
set(VORLEN_STORES_SOURCES
  text_files.cpp
  descriptors.cpp
  opened_path.cpp
  file_lock.cpp
  new_file.cpp
  registry_file.cpp
  hive_file.cpp
  hive_mounts.cpp
  hive_reading.cpp
  hive_changes.cpp
  hive_commit.cpp
  hive_skeleton.cpp
  hive_log.cpp
  marvin32.cpp
)
list(TRANSFORM VORLEN_STORES_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
