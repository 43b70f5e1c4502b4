# The generated directory for measurements at scale, and its standalone server: included by the
# tests and by the benchmarks, whichever comes first defines them.
find_package(Threads REQUIRED)
if(NOT TARGET quillmere_scale_server)
  add_library(quillmere_scale_server STATIC ${CMAKE_CURRENT_LIST_DIR}/ScaleLdapServer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LdapWire.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LoopbackListener.cpp)
  target_include_directories(quillmere_scale_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(quillmere_scale_server PUBLIC PkgConfig::LDAP lber Threads::Threads)
  # For benchmarks by hand and ldapsearch: scale-ldap-server --entries N --containers C.
  add_executable(scale-ldap-server ${CMAKE_CURRENT_LIST_DIR}/../tools/scale_ldap_server.cpp)
  target_link_libraries(scale-ldap-server PRIVATE quillmere_scale_server)
endif()
