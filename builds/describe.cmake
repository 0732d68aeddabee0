# Writes quarvel-build.properties beside a built library: which build it is, for which
# platform, and the SHA-256 of its bytes, so that the loader knows a file from what the build
# said of it rather than from its contents; and lays both out under SHIPPED as the jar
# carries them (tesmoor/quarvel/native/<platform>/<build>/).
#   cmake -DLIBRARY=<file> -DBUILD=cpu|cuda -DPLATFORM=linux-x86_64 -DSHIPPED=<folder> -P describe.cmake
file(SHA256 "${LIBRARY}" sha256)
cmake_path(GET LIBRARY FILENAME name)
cmake_path(GET LIBRARY PARENT_PATH folder)
file(WRITE "${folder}/quarvel-build.properties"
  "build=${BUILD}\nplatform=${PLATFORM}\nlibrary=${name}\nsha256=${sha256}\n")
set(shipped "${SHIPPED}/tesmoor/quarvel/native/${PLATFORM}/${BUILD}")
file(REMOVE_RECURSE "${SHIPPED}")
file(MAKE_DIRECTORY "${shipped}")
file(COPY "${LIBRARY}" "${folder}/quarvel-build.properties" DESTINATION "${shipped}")
