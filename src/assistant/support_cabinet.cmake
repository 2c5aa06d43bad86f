# The support-file cabinet: the project's support files, the query files and
# Debian's root CA certificates, packed by gcab and compiled into the
# assistant as a byte array (resource "CAB" / "IDR_ASSISTANTDATACAB"); the
# file layer only extracts it.
find_program(VD_GCAB gcab REQUIRED)
find_program(VD_OPENSSL openssl REQUIRED)
set(VD_ROOTCA_DIR /etc/ssl/certs CACHE PATH "Certificate folder the root CAs are taken from")
set(VD_ROOTCA_OWNER /usr/share/ca-certificates CACHE PATH
    "Only certificates whose real file lies below this folder are packed")

set(support_dir ${CMAKE_CURRENT_SOURCE_DIR}/support)
set(query_dir ${PROJECT_SOURCE_DIR}/src/database/queries)
set(query_files ${query_dir}/queries.cfg ${query_dir}/queries_sqlite.cfg)
set(stage ${CMAKE_CURRENT_BINARY_DIR}/support-files)
set(cabinet ${CMAKE_CURRENT_BINARY_DIR}/assistant_data.cab)
set(cabinet_source ${CMAKE_CURRENT_BINARY_DIR}/assistant_data_cab.cpp)

file(GLOB_RECURSE support_inputs CONFIGURE_DEPENDS ${support_dir}/*)
file(GLOB query_inputs CONFIGURE_DEPENDS ${query_dir}/queries.cfg ${query_dir}/queries_sqlite.cfg)
file(GLOB rootca_inputs CONFIGURE_DEPENDS ${VD_ROOTCA_DIR}/*.pem)

add_custom_command(
  OUTPUT ${cabinet} ${cabinet_source}
  COMMAND ${CMAKE_COMMAND}
          -DSTAGE=${stage} -DSUPPORT_DIR=${support_dir} "-DQUERY_FILES=${query_files}"
          -DROOTCA_DIR=${VD_ROOTCA_DIR} -DROOTCA_OWNER=${VD_ROOTCA_OWNER}
          -DGCAB=${VD_GCAB} -DOPENSSL=${VD_OPENSSL}
          -DCABINET=${cabinet} -DSOURCE=${cabinet_source}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/make_support_cabinet.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_support_cabinet.cmake
          ${support_inputs} ${query_inputs} ${rootca_inputs}
  COMMENT "Packing the support-file cabinet"
  VERBATIM)
target_sources(vd_assistant PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support_cabinet.cpp ${cabinet_source})
