# Read by cpack before it builds the packages: repeats the warning that CMakeLists.txt prepared
# for a build whose updater embeds the development certificates.
if(CPACK_UPDATER_DEV_CERTS_WARNING)
  message(WARNING "${CPACK_UPDATER_DEV_CERTS_WARNING}")
endif()
