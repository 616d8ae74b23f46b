# Private files and folders of the shell: 0700 folders, 0600 files, no links,
# whole replacement through a temporary file beside the target.
tolv_library(shell_private_files
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/private_files.cpp
  DEPS tolv::platform tolv::base)

tolv_test(shell_private_files_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/private_files_test.cpp
  DEPS tolv::shell_private_files tolv::platform)
