# Runs the CUDA build's initialize on the simulated GPU set to another compute capability,
# and fails unless the JVM ends normally having printed initialize=EXPECTED.
#   cmake -DGPUSIM=<folder> -DLIBRARY=<file> -DJAVA=<java> -DCLASSPATH=<jars> -DCAPABILITY=6.1
#         -DEXPECTED=false -DSCRATCH=<folder> -P gpusim_capability.cmake
# gpusim-run takes its configuration from the folder it is found in, so a link to it stands
# in a folder with the configuration changed.
string(REPLACE "." ";" capability ${CAPABILITY})
list(GET capability 0 major)
list(GET capability 1 minor)
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
file(READ ${GPUSIM}/gpgpusim.config config)
string(REGEX REPLACE "\n-gpgpu_compute_capability_major [0-9]+" "\n-gpgpu_compute_capability_major ${major}" config "${config}")
string(REGEX REPLACE "\n-gpgpu_compute_capability_minor [0-9]+" "\n-gpgpu_compute_capability_minor ${minor}" config "${config}")
file(WRITE ${SCRATCH}/gpgpusim.config "${config}")
file(COPY ${GPUSIM}/config_turing_islip.icnt DESTINATION ${SCRATCH})
file(CREATE_LINK ${GPUSIM}/gpusim-run ${SCRATCH}/gpusim-run SYMBOLIC)
cmake_path(GET LIBRARY PARENT_PATH library_dir)
execute_process(COMMAND ${SCRATCH}/gpusim-run ${LIBRARY} ${JAVA} -Xcheck:jni -Djava.library.path=${library_dir}
    -cp ${CLASSPATH} tesmoor.quarvel.testing.Scenarios initialize
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "\ninitialize=${EXPECTED}\n")
  message(FATAL_ERROR "compute capability ${CAPABILITY}: exit ${status}, expected initialize=${EXPECTED}\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
message("compute capability ${CAPABILITY}: initialize=${EXPECTED}")
