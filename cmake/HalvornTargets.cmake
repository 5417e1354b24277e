# halvorn_library_unity(<target>...)
# Compiles a library of src/ in batches of HALVORN_UNITY_BATCH (16) of its
# files, one translation unit a batch, in every build: most of a file's
# compile time goes on reading the same headers as its neighbours. Measured on
# the libraries the ThreadSanitizer build compiles (-j3, no compiler cache,
# user + sys): 943 CPU-s file by file, 416 in batches of 8, 291 in batches
# of 16.
#
# Every build batches the same files alike (a library's files in the order
# its folder lists them), so what the test command compiles is what the
# product build compiles. A batch hides a file that misses an include it gets
# from a neighbour: -DHALVORN_UNITY_BATCH=1 compiles file by file and shows it.
# Every library's files are kept fit to share a batch (file-local helpers with
# names of their own, file-local macros undefined at the end of their file).
function(halvorn_library_unity)
  if(HALVORN_UNITY_BATCH GREATER 1)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HALVORN_UNITY_BATCH})
  endif()
endfunction()

# halvorn_subsystem(<name> [DEPENDS <libs>...] [EXCLUDE <files>...])
# One static library halvorn_<name> from every .cpp of the current folder
# so a new unit only needs its files. A folder
# without sources yet gives an interface library with the same name.
function(halvorn_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(target halvorn_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
    halvorn_library_unity(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPENDS})
  endif()
endfunction()

# halvorn_topic_library(<subsystem> <topic> [DEPENDS <libs>...])
# One static library halvorn_<subsystem>_<topic> from every .cpp of the
# topic folder <topic> of the current folder. A DEPENDS name that is a topic
# of the same subsystem already declared may be given short (<topic>); the
# others are library names. When the subsystem's library halvorn_<subsystem>
# exists already, it links the new library. tests/scripts/layers_test.py
# reads these calls as each topic folder's declared links.
function(halvorn_topic_library subsystem topic)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${topic}/*.cpp)
  set(target halvorn_${subsystem}_${topic})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set(deps)
  foreach(dep IN LISTS ARG_DEPENDS)
    if(TARGET halvorn_${subsystem}_${dep})
      list(APPEND deps halvorn_${subsystem}_${dep})
    else()
      list(APPEND deps ${dep})
    endif()
  endforeach()
  target_link_libraries(${target} PUBLIC ${deps})
  if(TARGET halvorn_${subsystem})
    # A subsystem with no sources of its own is an interface library.
    get_target_property(type halvorn_${subsystem} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_link_libraries(halvorn_${subsystem} INTERFACE ${target})
    else()
      target_link_libraries(halvorn_${subsystem} PUBLIC ${target})
    endif()
  endif()
  halvorn_library_unity(${target})
endfunction()

# halvorn_renaming_batches(<out-var> RENAME <symbol> SIZE <n> SOURCES <files>...)
# Batch files for sources that each define the same symbol (a fuzz target's
# entry point, a benchmark's main): each batch includes up to <n> of them, one
# translation unit a batch, with <symbol> renamed to <symbol>_<stem> around
# each file's include (the stem: the file's name without its extension).
# CMake's own batches cannot rename per file. The batch files are written in
# the current binary folder; <out-var> gets their paths.
function(halvorn_renaming_batches out)
  cmake_parse_arguments(arg "" "RENAME;SIZE" "SOURCES" ${ARGN})
  set(batches "")
  set(text "")
  set(count 0)
  set(number 0)
  list(LENGTH arg_SOURCES total)
  set(position 0)
  foreach(src IN LISTS arg_SOURCES)
    get_filename_component(stem ${src} NAME_WE)
    string(APPEND text "#define ${arg_RENAME} ${arg_RENAME}_${stem}\n"
                       "#include \"${src}\"\n#undef ${arg_RENAME}\n")
    math(EXPR count "${count} + 1")
    math(EXPR position "${position} + 1")
    if(count EQUAL arg_SIZE OR position EQUAL total)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/${arg_RENAME}_batch_${number}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}")
      list(APPEND batches ${batch})
      set(text "")
      set(count 0)
      math(EXPR number "${number} + 1")
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()
